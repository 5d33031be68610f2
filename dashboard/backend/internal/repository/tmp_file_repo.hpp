#pragma once
// The dashboard's temporary files (uploaded component packages and images waiting for their create
// request, export files being built): the toolkit's area (tools/tmp-files) under path.tmp_storage, every
// name cut to its last path element, leftovers of an earlier run removed at start.
//
//   auto tmp = KV_TRY(NewFileSystemRepo(cfg.path.tmp_storage, rt.timers, log));
//   auto name = KV_TRY(SaveTemp(*tmp, ctx, "*", upload, kTmpFileLifetime, *log));

#include <chrono>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/tmp-files/tmp_files.hpp"

namespace dashboard::internal::repository {

using ::tools::tmp_files::TmpFileRepo;

// How long every caller keeps a temporary file, and the age past which a file left at start goes.
inline constexpr std::chrono::seconds kTmpFileLifetime{300};

// The name pattern of parked SVG uploads, and the test of a name it gives ("svg-" and decimal digits, no
// folder): the only names taken from the area by the SVG library and served by its static route.
inline constexpr const char* kSvgUploadPattern = "svg-*";
bool IsSvgUploadName(std::string_view name);

// The area made with all missing parents; "repository NewFileSystemRepo MkdirAll failed" stops the start.
// Timer outcomes go to line (the service writes them to standard error), clean-up failures to log.
::tools::platform::Result<std::shared_ptr<TmpFileRepo>> NewFileSystemRepo(
    std::string root, ::tools::platform::TimerService& timers, std::shared_ptr<const ::tools::logging::Logger> log,
    std::function<void(const std::string&)> line, std::chrono::nanoseconds leftover_age = kTmpFileLifetime);

// SaveTemp answering the name: the file is closed here (a failing close is only logged).
::tools::platform::Result<std::string> SaveTemp(TmpFileRepo& repo, const ::tools::platform::Ctx& ctx,
                                                const std::string& pattern, std::istream& source,
                                                std::chrono::nanoseconds lifetime, const ::tools::logging::Logger& log);

}  // namespace dashboard::internal::repository
