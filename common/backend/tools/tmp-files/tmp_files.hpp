#pragma once
// A service's temporary-file area: files removed when their time to live has passed, shared by the
// services that park uploads and exports for a while (each passes its root, texts and lifetimes).
//
//   auto tmp = KV_TRY(NewFileSystemRepo(cfg.tmp_storage_path, timers, logs, clock));  // cleans leftovers
//   auto t = KV_TRY(tmp->SaveTemp(ctx, "*", upload_stream, 12h));                      // t.name: digits
//
// Rules:
// - Names are relative to the area and joined to it cleaned (tools/fsutil/confine.hpp); one that would
//   leave the area is refused and nothing is read, written or removed for it. With
//   TmpSettings::base_name_only every name is first cut to its last path element ("../x" is "x").
//   DeleteRelative never removes the area itself.
// - New files are created exclusively (0600), named by the pattern with 64 random bits in decimal in
//   place of its last "*" (appended without one); a name that exists already is never reused.
// - A file's removal is a one-shot timer on the timer service the repository is given; the outcome is one
//   line of Logs::line. Timers are lost with the process: the start-up clean-up removes every top-level
//   entry of the area older than the leftover age and gives each younger one a timer to the moment it
//   reaches that age, so nothing a stopped process left behind stays.

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "common/backend/tools/fsutil/confine.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace tools::tmp_files {

using ::tools::fsutil::File;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A temporary file just made: open for reading and writing (at its end after SaveTemp) and its name.
struct TempFile {
  File file;
  std::string name;
};

class TmpFileRepo {
 public:
  virtual ~TmpFileRepo() = default;
  // A new empty file removed when the time to live has passed.
  virtual Result<TempFile> CreateTemp(const Ctx& ctx, const std::string& pattern, std::chrono::nanoseconds ttl) = 0;
  // Removes one file, or an empty folder.
  virtual Status DeleteRelative(const Ctx& ctx, const std::string& name) = 0;
  virtual Result<File> OpenRelative(const Ctx& ctx, const std::string& name) = 0;
  // The area joined with the name and cleaned, absolute; no file access.
  virtual std::string RelativeToAbsolutePath(const std::string& name) = 0;
  // CreateTemp, then the whole source copied into the file. A source failing midway answers the copy
  // error; the part written stays until its timer removes it.
  virtual Result<TempFile> SaveTemp(const Ctx& ctx, const std::string& pattern, std::istream& source,
                                    std::chrono::nanoseconds ttl) = 0;
  virtual const std::string& root() const = 0;
};

struct Logs {
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> error;  // start-up clean-up failures
  std::function<void(const std::string&)> line;   // timer outcomes
};

// The words a service's errors start with.
struct Texts {
  // "<package> fileSystemRepo <Operation> <step> failed"
  std::string package = "file_system_repo";
  // "<constructor> MkdirAll failed", "<constructor> clearOnStartup failed"
  std::string constructor = "file_system_repo - NewFileSystemRepo";
  // The step word of OpenRelative's error ("Open failed").
  std::string open_step = "Open failed";
};

struct TmpSettings {
  std::chrono::nanoseconds leftover_age = std::chrono::minutes(15);
  bool base_name_only = false;
  Texts texts;
};

// Makes the area (0777 before umask), then runs the start-up clean-up. The timer service outlives the
// repository's timers: the composition root owns both, the timers first.
Result<std::shared_ptr<TmpFileRepo>> NewFileSystemRepo(std::string root, ::tools::platform::TimerService& timers,
                                                       Logs logs, std::shared_ptr<::tools::platform::Clock> clock,
                                                       TmpSettings settings = {});

}  // namespace tools::tmp_files
