#include "common/backend/tools/tmp-files/tmp_files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"

namespace tools::tmp_files {

namespace fs = std::filesystem;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

Error errno_error(int e) { return Error(std::strerror(e)); }

class TmpRepo final : public TmpFileRepo, public std::enable_shared_from_this<TmpRepo> {
 public:
  TmpRepo(std::string root, ::tools::platform::TimerService& timers, Logs logs,
          std::shared_ptr<::tools::platform::Clock> clock, TmpSettings settings)
      : root_(std::move(root)),
        timers_(timers),
        logs_(std::move(logs)),
        clock_(std::move(clock)),
        settings_(std::move(settings)) {}

  const std::string& root() const override { return root_; }

  Result<TempFile> CreateTemp(const Ctx& ctx, const std::string& pattern, std::chrono::nanoseconds ttl) override {
    auto t = create(ctx, pattern);
    if (!t) return fail_wrap(t.error(), text("CreateTemp CreateTemp failed"));
    schedule(t->name, ttl);
    return t;
  }

  Status DeleteRelative(const Ctx&, const std::string& given) override {
    const std::string name = relative(given);
    struct stat root {};
    if (::stat(root_.c_str(), &root) != 0) {
      return fail(errno_error(errno).wrap(text("DeleteRelative Stat failed")));
    }
    auto full = ::tools::fsutil::Confine(root_, name);
    if (!full) return fail_wrap(full.error(), text("DeleteRelative Remove failed"));
    struct stat target {};
    if (::lstat(full->c_str(), &target) == 0 && target.st_dev == root.st_dev && target.st_ino == root.st_ino) {
      return {};
    }
    if (::remove(full->c_str()) != 0) {
      return fail(errno_error(errno).wrap(text("DeleteRelative Remove failed")));
    }
    return {};
  }

  Result<File> OpenRelative(const Ctx&, const std::string& given) override {
    const std::string name = relative(given);
    auto fd = ::tools::fsutil::OpenBeneath(root_, name, O_RDONLY, 0, false);
    if (!fd) return fail_wrap(fd.error(), text("OpenRelative " + settings_.texts.open_step));
    return File(*fd);
  }

  std::string RelativeToAbsolutePath(const std::string& given) override {
    const std::string name = relative(given);
    auto full = ::tools::fsutil::Confine(root_, name);
    std::error_code ec;
    auto abs = fs::absolute(full ? *full : root_, ec);
    return ec ? (full ? *full : root_) : abs.lexically_normal().string();
  }

  Result<TempFile> SaveTemp(const Ctx& ctx, const std::string& pattern, std::istream& source,
                            std::chrono::nanoseconds ttl) override {
    auto t = CreateTemp(ctx, pattern, ttl);
    if (!t) return fail_wrap(t.error(), text("SaveTemp CreateTemp failed"));
    char buf[65536];
    while (source) {
      source.read(buf, sizeof buf);
      const auto n = static_cast<std::size_t>(source.gcount());
      if (n > 0 && !t->file.write_all(std::string_view(buf, n))) {
        return fail(errno_error(errno).wrap(text("SaveTemp Copy failed")));
      }
    }
    if (source.bad()) return fail(text("SaveTemp Copy failed") + ": read error");
    return t;
  }

  Status clear_on_startup() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
      return fail(errno_error(errno).wrap(text("clearOnStartup Stat failed")));
    }
    const auto now = clock_->now();
    std::error_code ec;
    fs::directory_iterator it(root_, ec), end;
    if (ec) return fail(Error(ec.message()).wrap(text("clearOnStartup ReadDir failed")));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      struct stat info {};
      if (::lstat(p.c_str(), &info) != 0) {
        log_error(text("clearOnStartup Info failed: ") + std::strerror(errno));
        continue;
      }
      const auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      const auto age = now - mtime;
      if (age > settings_.leftover_age) {
        std::error_code rec;
        fs::remove_all(p, rec);
        if (rec) log_error(text("clearOnStartup RemoveAll failed: ") + rec.message());
      } else {
        schedule(p.filename().string(),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.leftover_age - age));
      }
    }
    return {};
  }

 private:
  std::string text(const std::string& tail) const { return settings_.texts.package + " fileSystemRepo " + tail; }
  // The name as the area sees it: its last path element when the service asks for that.
  std::string relative(const std::string& name) const {
    if (!settings_.base_name_only) return name;
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
  }

  void log_error(const std::string& s) const {
    if (logs_.error) logs_.error(s);
  }

  Result<TempFile> create(const Ctx&, const std::string& pattern) {
    if (pattern.find('/') != std::string::npos) return fail("pattern holds a path separator");
    for (int tries = 0; tries < 100; ++tries) {
      std::uint64_t rnd = 0;
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&rnd), sizeof rnd) != 1) return fail("no random bytes");
      std::string name = pattern;
      if (auto star = name.rfind('*'); star != std::string::npos) {
        name.replace(star, 1, std::to_string(rnd));
      } else {
        name += std::to_string(rnd);
      }
      int fd = ::open((root_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return TempFile{File(fd), name};
      if (errno != EEXIST) return fail(errno_error(errno));
    }
    return fail("no free temporary name");
  }

  void schedule(const std::string& name, std::chrono::nanoseconds delay) {
    std::weak_ptr<TmpRepo> self = weak_from_this();
    timers_.after(delay, [self, name] {
      auto repo = self.lock();
      if (!repo) return;
      auto st = repo->DeleteRelative(Ctx(), name);
      if (!repo->logs_.line) return;
      if (st) {
        repo->logs_.line("repository/TmpFileRepo SaveTemp deleted file: " + name);
      } else {
        repo->logs_.line("repository/TmpFileRepo SaveTemp delete error: " + st.error().what());
      }
    });
  }

  std::string root_;
  ::tools::platform::TimerService& timers_;
  Logs logs_;
  std::shared_ptr<::tools::platform::Clock> clock_;
  TmpSettings settings_;
};

}  // namespace

Result<std::shared_ptr<TmpFileRepo>> NewFileSystemRepo(std::string root, ::tools::platform::TimerService& timers,
                                                       Logs logs, std::shared_ptr<::tools::platform::Clock> clock,
                                                       TmpSettings settings) {
  ::tools::di::NotNil(clock);
  if (int e = ::tools::fsutil::MkdirAll(root, 0777); e != 0) {
    return fail(errno_error(e).wrap(settings.texts.constructor + " MkdirAll failed"));
  }
  const std::string constructor = settings.texts.constructor;
  auto repo =
      std::make_shared<TmpRepo>(std::move(root), timers, std::move(logs), std::move(clock), std::move(settings));
  if (auto st = repo->clear_on_startup(); !st) {
    return fail_wrap(st.error(), constructor + " clearOnStartup failed");
  }
  return std::shared_ptr<TmpFileRepo>(std::move(repo));
}

}  // namespace tools::tmp_files
