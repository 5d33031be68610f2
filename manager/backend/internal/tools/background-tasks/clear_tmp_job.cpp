#include "manager/backend/internal/tools/background-tasks/clear_tmp_job.hpp"

#include "common/backend/tools/di/not_nil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace manager::internal::tools::background_tasks {

namespace {

// Deeper folders are left alone (an upload area is shallow; this bounds the descriptors held open).
constexpr int kMaxDepth = 128;

struct Walk {
  const Ctx& ctx;
  long long threshold_ns;
  std::size_t removed = 0;

  // Everything below the folder open on dirfd; every path is resolved relative to an open folder and no
  // link is ever followed, so the walk cannot leave the root.
  void folder(int dirfd, int depth) {
    int listing = ::dup(dirfd);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
      ::close(listing);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : names) {
      if (ctx.done()) return;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxDepth) continue;
        int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        folder(child, depth + 1);
        ::close(child);
        // removed when it is (or has become) empty; a folder with something left fails and stays
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
        continue;
      }
      // a file, a link or anything else that is not a folder: by its own modification time
      const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
      if (mtime_ns < threshold_ns && ::unlinkat(dirfd, name.c_str(), 0) == 0) ++removed;
    }
  }
};

}  // namespace

ClearTmpJob::ClearTmpJob(std::string root, std::shared_ptr<::tools::platform::Clock> clock, Logs logs)
    : root_(std::move(root)), clock_(std::move(clock)), logs_(std::move(logs)) {
  ::tools::di::NotNil(clock_);
}

std::chrono::system_clock::duration ClearTmpJob::NextRunDelay(std::chrono::system_clock::time_point now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  return day + std::chrono::hours(24) + std::chrono::hours(2) - now;
}

void ClearTmpJob::Start(const Ctx& ctx) {
  while (true) {
    const auto delay = NextRunDelay(clock_->now());
    if (!ctx.sleep_for(std::chrono::duration_cast<Ctx::Clock::duration>(delay))) {
      if (logs_.info) logs_.info("ClearTmpJob stopped");
      return;
    }
    Do(ctx);
  }
}

std::size_t ClearTmpJob::Do(const Ctx& ctx) {
  const auto threshold = clock_->now() - std::chrono::hours(24);
  const auto threshold_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(threshold.time_since_epoch()).count();

  struct stat root_st {};
  if (::lstat(root_.c_str(), &root_st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      if (logs_.error) logs_.error("background_tasks ClearTmpJob Do Open failed: " + std::string(std::strerror(err)));
      return 0;
    }
    if (logs_.warn) {
      logs_.warn("background_tasks ClearTmpJob Do Open failed, recreating: open " + root_ + ": " + std::strerror(err));
    }
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    ::chmod(root_.c_str(), 0775);
    if (::lstat(root_.c_str(), &root_st) != 0) return 0;
  }
  if (!S_ISDIR(root_st.st_mode)) {
    if (logs_.error) logs_.error("background_tasks ClearTmpJob Do Open failed: " + root_ + " is not a directory");
    return 0;
  }
  int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    if (logs_.error) logs_.error("background_tasks ClearTmpJob Do Open failed: " + std::string(std::strerror(errno)));
    return 0;
  }
  Walk walk{ctx, threshold_ns};
  walk.folder(root_fd, 0);
  ::close(root_fd);
  return walk.removed;
}

}  // namespace manager::internal::tools::background_tasks
