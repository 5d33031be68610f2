#include "manager/backend/internal/repository/file-system-repo/file_system_repo.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace manager::internal::repository::file_system_repo {

namespace fs = std::filesystem;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

Error errno_error(int e) { return Error(std::strerror(e)); }

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Makes the folder "<parent>/<stamp>" exclusively, taking the next number while one exists already.
Result<std::string> make_stamped_folder(const std::string& root, const std::string& parent, std::uint64_t stamp) {
  if (auto st = ::tools::fsutil::MkdirBeneath(root, parent, 0775); !st) return std::unexpected(st.error());
  auto base = ::tools::fsutil::Confine(root, parent);
  if (!base) return std::unexpected(base.error());
  for (int tries = 0; tries < 1000; ++tries, ++stamp) {
    const std::string name = std::to_string(stamp);
    if (::mkdir((*base + "/" + name).c_str(), 0775) == 0) return parent.empty() ? name : parent + "/" + name;
    if (errno != EEXIST) return fail(errno_error(errno));
  }
  return fail("no free folder name");
}

std::uint64_t nanos(const ::tools::platform::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

Status unpack(const std::string& dest, std::string_view archive) {
  ::tools::fsutil::MkdirAll(dest, 0775);  // a failure shows in the steps below
  auto reader = ::tools::zip::Reader::FromMemory(archive);
  if (!reader) return fail_wrap(reader.error(), "file_system_repo fileStorageRepo unpackZipFile CNewReader failed");
  return ::tools::zip::Unpack(*reader, dest,
                              {.open_file = "file_system_repo fileStorageRepo unpackZipFile OpenFile failed",
                               .open = "file_system_repo fileStorageRepo unpackZipFile Open failed",
                               .copy = "file_system_repo fileStorageRepo unpackZipFile Copy failed"});
}

// Files below `dir` in walk order: names sorted within each folder, each folder's content in its place.
Status walk(const fs::path& dir, const std::string& prefix, std::vector<std::pair<std::string, fs::path>>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return {};  // a folder that cannot be listed is skipped
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const std::string name = prefix + e.path().filename().string();
    auto st = e.symlink_status(ec);
    if (ec) return fail(Error(ec.message()).wrap("file_system_repo fileStorageRepo ZipDirectory IsDir failed"));
    if (fs::is_directory(st)) {
      if (auto r = walk(e.path(), name + "/", out); !r) return r;
    } else if (fs::is_regular_file(st)) {
      out.emplace_back(name, e.path());
    }
  }
  return {};
}

class StorageRepo final : public FileStorageRepo {
 public:
  StorageRepo(std::string root, Logs logs, std::shared_ptr<::tools::platform::Clock> clock)
      : root_(std::move(root)), logs_(std::move(logs)), clock_(std::move(clock)) {}

  const std::string& root() const override { return root_; }

  Status CopyToStaticStorage(const Ctx&, const std::string& source, const std::string& destination) override {
    auto from = ::tools::fsutil::Confine(root_, source);
    auto to = ::tools::fsutil::Confine(root_, destination);
    if (!from) return fail_wrap(from.error(), "file_system_repo fileStorageRepo CopyToStaticStorage CopyDir failed");
    if (!to) return fail_wrap(to.error(), "file_system_repo fileStorageRepo CopyToStaticStorage CopyDir failed");
    ::tools::fsutil::MkdirAll(*to, 0775);
    std::error_code ec;
    // Links are not followed out of the storage root: they are left behind.
    fs::copy(*from, *to,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::skip_symlinks, ec);
    if (ec)
      return fail(Error(ec.message()).wrap("file_system_repo fileStorageRepo CopyToStaticStorage CopyDir failed"));
    return {};
  }

  Status Delete(const Ctx&, const std::string& path) override {
    auto full = ::tools::fsutil::Confine(root_, trim(path));
    if (!full) return fail_wrap(full.error(), "file_system_repo fileStorageRepo Delete Stat failed");
    struct stat target {
    }, root{};
    if (::lstat(full->c_str(), &target) != 0 || ::stat(root_.c_str(), &root) != 0) {
      return fail(errno_error(errno).wrap("file_system_repo fileStorageRepo Delete Stat failed"));
    }
    if (target.st_dev == root.st_dev && target.st_ino == root.st_ino) return {};
    if (logs_.info) logs_.info(fmt::format("Storage Delete removing: [{}]", *full));
    std::error_code ec;
    fs::remove_all(*full, ec);
    if (ec) return fail(Error(ec.message()).wrap("file_system_repo fileStorageRepo Delete Remove failed"));
    return {};
  }

  Result<File> Get(const Ctx&, const std::string& path) override {
    auto fd = ::tools::fsutil::OpenBeneath(root_, path, O_RDONLY, 0, false);
    if (!fd) return std::unexpected(fd.error());
    return File(*fd);
  }

  std::pair<std::string, Status> SaveZip(const Ctx&, const std::string& ns, std::string_view archive) override {
    auto folder = make_stamped_folder(root_, ns, nanos(*clock_));
    if (!folder) {
      return {"", fail_wrap(folder.error(), "file_system_repo fileStorageRepo unpackZipFile OpenFile failed")};
    }
    return {*folder, unpack(root_ + "/" + *folder, archive)};
  }

  Status SaveZipToStaticStorage(const Ctx&, const std::string& folder, std::string_view archive) override {
    auto full = ::tools::fsutil::Confine(root_, folder);
    if (!full) return fail_wrap(full.error(), "file_system_repo fileStorageRepo unpackZipFile OpenFile failed");
    if (auto st = ::tools::fsutil::MkdirBeneath(root_, folder, 0775); !st) {
      return fail_wrap(st.error(), "file_system_repo fileStorageRepo unpackZipFile OpenFile failed");
    }
    return unpack(*full, archive);
  }

  Result<std::string> ZipDirectory(const Ctx&, const std::string& folder) override {
    auto base = ::tools::fsutil::Confine(root_, folder);
    if (!base) return fail_wrap(base.error(), "file_system_repo fileStorageRepo ZipDirectory Walk failed");
    std::vector<std::pair<std::string, fs::path>> files;
    if (auto st = walk(*base, "", files); !st) {
      return fail_wrap(st.error(), "file_system_repo fileStorageRepo ZipDirectory Walk failed");
    }
    auto w = ::tools::zip::Writer::ToMemory();
    if (!w) return fail_wrap(w.error(), "file_system_repo fileStorageRepo ZipDirectory Create failed");
    for (const auto& [name, path] : files) {
      if (auto st = w->add_file(name, path.string()); !st) {
        return fail_wrap(st.error().wrap("file_system_repo fileStorageRepo ZipDirectory Create failed"),
                         "file_system_repo fileStorageRepo ZipDirectory Walk failed");
      }
    }
    auto bytes = w->close();
    if (!bytes) return fail_wrap(bytes.error(), "file_system_repo fileStorageRepo ZipDirectory Close failed");
    return bytes;
  }

 private:
  std::string root_;
  Logs logs_;
  std::shared_ptr<::tools::platform::Clock> clock_;
};

class TmpRepo final : public TmpFileRepo, public std::enable_shared_from_this<TmpRepo> {
 public:
  TmpRepo(std::string root, ::tools::platform::TimerService& timers, Logs logs,
          std::shared_ptr<::tools::platform::Clock> clock, TmpSettings settings)
      : root_(std::move(root)),
        timers_(timers),
        logs_(std::move(logs)),
        clock_(std::move(clock)),
        settings_(settings) {}

  const std::string& root() const override { return root_; }

  Result<TempFile> CreateTemp(const Ctx& ctx, const std::string& pattern, std::chrono::nanoseconds ttl) override {
    auto t = create(ctx, pattern);
    if (!t) return fail_wrap(t.error(), "file_system_repo fileSystemRepo CreateTemp CreateTemp failed");
    schedule(t->name, ttl);
    return t;
  }

  Status DeleteRelative(const Ctx&, const std::string& name) override {
    struct stat root {};
    if (::stat(root_.c_str(), &root) != 0) {
      return fail(errno_error(errno).wrap("file_system_repo fileSystemRepo DeleteRelative Stat failed"));
    }
    auto full = ::tools::fsutil::Confine(root_, name);
    if (!full) return fail_wrap(full.error(), "file_system_repo fileSystemRepo DeleteRelative Remove failed");
    struct stat target {};
    if (::lstat(full->c_str(), &target) == 0 && target.st_dev == root.st_dev && target.st_ino == root.st_ino) {
      return {};
    }
    if (::remove(full->c_str()) != 0) {
      return fail(errno_error(errno).wrap("file_system_repo fileSystemRepo DeleteRelative Remove failed"));
    }
    return {};
  }

  Result<File> OpenRelative(const Ctx&, const std::string& name) override {
    auto fd = ::tools::fsutil::OpenBeneath(root_, name, O_RDONLY, 0, false);
    if (!fd) return fail_wrap(fd.error(), "file_system_repo fileSystemRepo OpenRelative Open failed");
    return File(*fd);
  }

  std::string RelativeToAbsolutePath(const std::string& name) override {
    auto full = ::tools::fsutil::Confine(root_, name);
    std::error_code ec;
    auto abs = fs::absolute(full ? *full : root_, ec);
    return ec ? (full ? *full : root_) : abs.lexically_normal().string();
  }

  Result<TempFile> SaveTemp(const Ctx& ctx, const std::string& pattern, std::istream& source,
                            std::chrono::nanoseconds ttl) override {
    auto t = CreateTemp(ctx, pattern, ttl);
    if (!t) return fail_wrap(t.error(), "file_system_repo fileSystemRepo SaveTemp CreateTemp failed");
    char buf[65536];
    while (source) {
      source.read(buf, sizeof buf);
      const auto n = static_cast<std::size_t>(source.gcount());
      if (n > 0 && !t->file.write_all(std::string_view(buf, n))) {
        return fail(errno_error(errno).wrap("file_system_repo fileSystemRepo SaveTemp Copy failed"));
      }
    }
    if (source.bad()) return fail("file_system_repo fileSystemRepo SaveTemp Copy failed: read error");
    return t;
  }

  Status clear_on_startup() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
      return fail(errno_error(errno).wrap("file_system_repo fileSystemRepo clearOnStartup Stat failed"));
    }
    const auto now = clock_->now();
    std::error_code ec;
    fs::directory_iterator it(root_, ec), end;
    if (ec) return fail(Error(ec.message()).wrap("file_system_repo fileSystemRepo clearOnStartup ReadDir failed"));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      struct stat info {};
      if (::lstat(p.c_str(), &info) != 0) {
        log_error(fmt::format("file_system_repo fileSystemRepo clearOnStartup Info failed: {}", std::strerror(errno)));
        continue;
      }
      const auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      const auto age = now - mtime;
      if (age > settings_.leftover_age) {
        std::error_code rec;
        fs::remove_all(p, rec);
        if (rec)
          log_error(fmt::format("file_system_repo fileSystemRepo clearOnStartup RemoveAll failed: {}", rec.message()));
      } else {
        schedule(p.filename().string(),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.leftover_age - age));
      }
    }
    return {};
  }

 private:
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

std::string NanoStamp(const ::tools::platform::Clock& clock) { return std::to_string(nanos(clock)); }

Result<std::shared_ptr<FileStorageRepo>> NewFileStorageRepo(std::string root, Logs logs,
                                                            std::shared_ptr<::tools::platform::Clock> clock) {
  ::tools::di::NotNil(clock);
  if (int e = ::tools::fsutil::MkdirAll(root, 0777); e != 0) {
    return fail(errno_error(e).wrap("file_system_repo - NewFileStorageRepo MkdirAll failed"));
  }
  return std::make_shared<StorageRepo>(std::move(root), std::move(logs), std::move(clock));
}

Result<std::shared_ptr<TmpFileRepo>> NewFileSystemRepo(std::string root, ::tools::platform::TimerService& timers,
                                                       Logs logs, std::shared_ptr<::tools::platform::Clock> clock,
                                                       TmpSettings settings) {
  ::tools::di::NotNil(clock);
  if (int e = ::tools::fsutil::MkdirAll(root, 0777); e != 0) {
    return fail(errno_error(e).wrap("file_system_repo - NewFileSystemRepo MkdirAll failed"));
  }
  auto repo = std::make_shared<TmpRepo>(std::move(root), timers, std::move(logs), std::move(clock), settings);
  if (auto st = repo->clear_on_startup(); !st) {
    return fail_wrap(st.error(), "file_system_repo - NewFileSystemRepo clearOnStartup failed");
  }
  return std::shared_ptr<TmpFileRepo>(std::move(repo));
}

}  // namespace manager::internal::repository::file_system_repo
