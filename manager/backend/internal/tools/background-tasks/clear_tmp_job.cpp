#include "manager/backend/internal/tools/background-tasks/clear_tmp_job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace manager::internal::tools::background_tasks {

namespace {

using Key = std::pair<dev_t, ino_t>;

// The entry names of a directory opened without following a link; false when it cannot be read.
bool read_names(const std::string& path, std::vector<std::string>& names) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

}  // namespace

ClearTmpJob::ClearTmpJob(std::string root, std::shared_ptr<::tools::platform::Clock> clock, Logs logs)
    : root_(std::move(root)), clock_(std::move(clock)), logs_(std::move(logs)) {
  if (!clock_) clock_ = ::tools::platform::SystemClock::shared();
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
  const auto threshold_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(threshold.time_since_epoch()).count();

  struct stat root_st {};
  if (::lstat(root_.c_str(), &root_st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      if (logs_.error) logs_.error("background_tasks ClearTmpJob Do Open failed: " + std::string(std::strerror(err)));
      return 0;
    }
    if (logs_.warn) {
      logs_.warn("background_tasks ClearTmpJob Do Open failed, recreating: open " + root_ + ": " +
                 std::strerror(err));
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
  const Key root_key{root_st.st_dev, root_st.st_ino};

  std::size_t removed = 0;
  std::deque<std::string> queue{root_};
  std::set<Key> expanded;
  std::vector<std::string> names;
  while (!queue.empty() && !ctx.done()) {
    std::string path = std::move(queue.front());
    queue.pop_front();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      names.clear();
      if (!read_names(path, names)) continue;
      const Key key{st.st_dev, st.st_ino};
      if (names.empty()) {
        if (key != root_key && ::rmdir(path.c_str()) == 0) {
          ++removed;
          // its parent may have become empty now: look at it once more
          if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
            queue.push_back(path.substr(0, slash));
          }
        }
        continue;
      }
      if (!expanded.insert(key).second) continue;
      for (auto& n : names) queue.push_back(path + "/" + n);
      queue.push_back(std::move(path));
      continue;
    }
    // a file, a link or anything else that is not a folder: by its own modification time
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (mtime_ns < threshold_ns && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace manager::internal::tools::background_tasks
