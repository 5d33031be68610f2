#pragma once
// The manager's two file repositories: FileStorageRepo over the storage root (lasting files: theme folders,
// export archives, what other services store) and TmpFileRepo over the temporary area (files removed at
// their time to live).
//
//   auto storage = NewFileStorageRepo(cfg.storage_path);              // makes the root (0777 before umask)
//   auto tmp = NewFileSystemRepo(cfg.tmp_storage_path, timers, logs); // makes the area, cleans leftovers
//   auto t = tmp->SaveTemp(ctx, "*", upload_stream, 12h);            // t->name: a random decimal number
//
// Rules:
// - Every path callers pass or receive is relative to the repository's root and uses "/". It is joined to
//   the root and cleaned (tools/fsutil/confine.hpp); one that would leave the root is refused and nothing is
//   read, written or removed for it. Delete and DeleteRelative never remove the root itself.
// - Unpacked archives follow tools/zip Unpack: entries confined to their folder, links written as plain
//   files, permission bits only (no setuid or setgid).
// - New folders (SaveZip) and temporary files are created exclusively: a name that exists already is never
//   reused, the next nanosecond stamp (or a new random number) is taken instead.
// - A temporary file's removal is a one-shot timer on the timer service the repository is given; the outcome
//   is one line of the plain log. Timers are lost with the process: the start-up clean-up removes every
//   top-level entry of the area older than the leftover age (15 minutes) and gives each younger one a timer
//   to the moment it reaches that age.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/tools/fsutil/confine.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/tmp-files/tmp_files.hpp"

namespace manager::internal::repository::file_system_repo {

using ::tools::fsutil::File;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

class FileStorageRepo {
 public:
  virtual ~FileStorageRepo() = default;
  // Copies the source folder with its content into the destination folder (made 0775 when missing).
  virtual Status CopyToStaticStorage(const Ctx& ctx, const std::string& source, const std::string& destination) = 0;
  // Removes a file, or a folder with its content (the path trimmed of white space first).
  virtual Status Delete(const Ctx& ctx, const std::string& path) = 0;
  // Opens a file for reading.
  virtual Result<File> Get(const Ctx& ctx, const std::string& path) = 0;
  // Unpacks the archive into a new folder "<namespace>/<unix nanoseconds>" and returns that folder, with the
  // unpacking's error (the folder is returned also when it fails).
  virtual std::pair<std::string, Status> SaveZip(const Ctx& ctx, const std::string& ns, std::string_view archive) = 0;
  // Unpacks the archive over the given folder (made when missing): named files overwritten, others kept.
  virtual Status SaveZipToStaticStorage(const Ctx& ctx, const std::string& folder, std::string_view archive) = 0;
  // The folder's files as an archive in memory: names relative to the folder, in walk order (names sorted
  // within each folder, descending in place), deflated, no folder entries.
  virtual Result<std::string> ZipDirectory(const Ctx& ctx, const std::string& folder) = 0;
  virtual const std::string& root() const = 0;
};

// The temporary area is the toolkit's (common/backend/tools/tmp-files/), with the manager's texts.
using ::tools::tmp_files::Logs;
using ::tools::tmp_files::NewFileSystemRepo;
using ::tools::tmp_files::TempFile;
using ::tools::tmp_files::TmpFileRepo;
using ::tools::tmp_files::TmpSettings;

// "file_system_repo - NewFileStorageRepo MkdirAll failed" when the root cannot be made.
Result<std::shared_ptr<FileStorageRepo>> NewFileStorageRepo(std::string root, Logs logs,
                                                            std::shared_ptr<::tools::platform::Clock> clock);

// Unix nanoseconds of the clock, in decimal.
std::string NanoStamp(const ::tools::platform::Clock& clock);

}  // namespace manager::internal::repository::file_system_repo
