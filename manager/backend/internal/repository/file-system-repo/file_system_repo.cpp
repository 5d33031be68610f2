/*
 * Keeps folders of files under one storage root and moves zip archives into and out of them. Paths
 * from callers are resolved through the fsutil helpers Confine, MkdirBeneath and OpenBeneath
 * before they are used. SaveZip and SaveZipToStaticStorage share unpack and differ in the folder
 * they give it: a new stamped one or the one named by the caller. ZipDirectory goes the other way,
 * collecting the files with walk and then writing them into an archive in memory.
 */
#include "manager/backend/internal/repository/file-system-repo/file_system_repo.hpp"

#include <fcntl.h>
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

// The end index is inclusive, hence the + 1: " x " has b = 1 and e = 1, which gives one character,
// "x". A blank string gives "", which Delete takes as the root and leaves alone.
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
  // mkdir both tests and claims the name in one step, so two callers with the same stamp cannot
  // share a folder: the second gets EEXIST and tries stamp + 1. The search ends after 1000 names.
  for (int tries = 0; tries < 1000; ++tries, ++stamp) {
    const std::string name = std::to_string(stamp);
    // The result is relative to the root; an empty parent gives the bare number with no leading
    // slash.
    if (::mkdir((*base + "/" + name).c_str(), 0775) == 0) return parent.empty() ? name : parent + "/" + name;
    // With any other error, such as a missing permission, the next number would not help.
    if (errno != EEXIST) return fail(errno_error(errno));
  }
  return fail("no free folder name");
}

std::uint64_t nanos(const ::tools::platform::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

// The three texts name the step that failed. Nothing is rolled back: entries written before a
// failure stay in dest.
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
  // increment(ec) reports a failure through ec, where ++ would throw.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return {};  // a folder that cannot be listed is skipped
  // directory_iterator promises no order, so sorting is what makes the archive's entry order
  // repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const std::string name = prefix + e.path().filename().string();
    // symlink_status looks at the link itself, so a link is neither folder nor regular file below
    // and is left out. This also keeps the walk from looping or leaving the folder through a link.
    auto st = e.symlink_status(ec);
    if (ec) return fail(Error(ec.message()).wrap("file_system_repo fileStorageRepo ZipDirectory IsDir failed"));
    if (fs::is_directory(st)) {
      // The prefix grows with the depth: b.ttf in the subfolder fonts is recorded as
      // "fonts/b.ttf".
      if (auto r = walk(e.path(), name + "/", out); !r) return r;
    } else if (fs::is_regular_file(st)) {
      out.emplace_back(name, e.path());
    }
  }
  return {};
}

// The members are set once in the constructor and not changed afterwards, so what calls share is
// the disk, the log callbacks and the clock.
class StorageRepo final : public FileStorageRepo {
 public:
  StorageRepo(std::string root, Logs logs, std::shared_ptr<::tools::platform::Clock> clock)
      : root_(std::move(root)), logs_(std::move(logs)), clock_(std::move(clock)) {}

  const std::string& root() const override { return root_; }

  Status CopyToStaticStorage(const Ctx&, const std::string& source, const std::string& destination) override {
    // Both paths are resolved before anything is made, so a refused source does not leave an empty
    // destination behind.
    auto from = ::tools::fsutil::Confine(root_, source);
    auto to = ::tools::fsutil::Confine(root_, destination);
    if (!from) return fail_wrap(from.error(), "file_system_repo fileStorageRepo CopyToStaticStorage CopyDir failed");
    if (!to) return fail_wrap(to.error(), "file_system_repo fileStorageRepo CopyToStaticStorage CopyDir failed");
    ::tools::fsutil::MkdirAll(*to, 0775);
    // Files of the same name in the destination are replaced, and others there are kept.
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
    // lstat keeps a link as the target itself, so the link is removed and not what it points to.
    // The root is read with stat because it may itself be reached through a link.
    if (::lstat(full->c_str(), &target) != 0 || ::stat(root_.c_str(), &root) != 0) {
      return fail(errno_error(errno).wrap("file_system_repo fileStorageRepo Delete Stat failed"));
    }
    // Device and inode are compared instead of text, so "", "." or another spelling of the root is
    // recognised. The call then succeeds and removes nothing.
    if (target.st_dev == root.st_dev && target.st_ino == root.st_ino) return {};
    // Written before the removal, so the line appears even when the removal then fails. The
    // callback may be unset.
    if (logs_.info) logs_.info(fmt::format("Storage Delete removing: [{}]", *full));
    std::error_code ec;
    fs::remove_all(*full, ec);
    if (ec) return fail(Error(ec.message()).wrap("file_system_repo fileStorageRepo Delete Remove failed"));
    return {};
  }

  Result<File> Get(const Ctx&, const std::string& path) override {
    auto fd = ::tools::fsutil::OpenBeneath(root_, path, O_RDONLY, 0, false);
    // This error goes back without a step text, unlike those of the other methods.
    if (!fd) return std::unexpected(fd.error());
    return File(*fd);
  }

  std::pair<std::string, Status> SaveZip(const Ctx&, const std::string& ns, std::string_view archive) override {
    auto folder = make_stamped_folder(root_, ns, nanos(*clock_));
    if (!folder) {
      return {"", fail_wrap(folder.error(), "file_system_repo fileStorageRepo unpackZipFile OpenFile failed")};
    }
    // The folder is returned even with a failed status, so the caller can find what was partly
    // unpacked.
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
    // The whole list is collected before the writer is made, so a failed walk produces no archive.
    if (auto st = walk(*base, "", files); !st) {
      return fail_wrap(st.error(), "file_system_repo fileStorageRepo ZipDirectory Walk failed");
    }
    auto w = ::tools::zip::Writer::ToMemory();
    if (!w) return fail_wrap(w.error(), "file_system_repo fileStorageRepo ZipDirectory Create failed");
    for (const auto& [name, path] : files) {
      if (auto st = w->add_file(name, path.string()); !st) {
        // A failed add carries two texts, Create inside and Walk outside.
        return fail_wrap(st.error().wrap("file_system_repo fileStorageRepo ZipDirectory Create failed"),
                         "file_system_repo fileStorageRepo ZipDirectory Walk failed");
      }
    }
    // The bytes are available only once close has finished the archive.
    auto bytes = w->close();
    if (!bytes) return fail_wrap(bytes.error(), "file_system_repo fileStorageRepo ZipDirectory Close failed");
    return bytes;
  }

 private:
  std::string root_;
  Logs logs_;
  std::shared_ptr<::tools::platform::Clock> clock_;
};

}  // namespace

std::string NanoStamp(const ::tools::platform::Clock& clock) { return std::to_string(nanos(clock)); }

Result<std::shared_ptr<FileStorageRepo>> NewFileStorageRepo(std::string root, Logs logs,
                                                            std::shared_ptr<::tools::platform::Clock> clock) {
  ::tools::di::NotNil(clock);
  // MkdirAll returns an errno value, 0 for success. It must run before root is moved into the
  // repository.
  if (int e = ::tools::fsutil::MkdirAll(root, 0777); e != 0) {
    return fail(errno_error(e).wrap("file_system_repo - NewFileStorageRepo MkdirAll failed"));
  }
  return std::make_shared<StorageRepo>(std::move(root), std::move(logs), std::move(clock));
}

}  // namespace manager::internal::repository::file_system_repo
