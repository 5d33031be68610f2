/*
 * Binds the toolkit's temporary file area to the dashboard's settings, error texts and logger, and
 * adds two helpers: a strict test of upload names and a save that hands back only the name of the
 * closed file.
 */
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"

#include <cstring>

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::repository {

bool IsSvgUploadName(std::string_view name) {
  // At least one digit must follow the prefix: "svg-12" passes, while "svg-", "svg-1a" and
  // "svg-1/2" do not. A slash or a dot is no digit, so no path gets through.
  constexpr std::string_view prefix = "svg-";
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  for (char ch : name.substr(prefix.size()))
    if (ch < '0' || ch > '9') return false;
  return true;
}

::tools::platform::Result<std::shared_ptr<TmpFileRepo>> NewFileSystemRepo(
    std::string root, ::tools::platform::TimerService& timers, std::shared_ptr<const ::tools::logging::Logger> log,
    std::function<void(const std::string&)> line, std::chrono::nanoseconds leftover_age) {
  ::tools::di::NotNil(log);
  ::tools::tmp_files::Logs logs{
      .info = {}, .error = [log](const std::string& s) { log->error(s); }, .line = std::move(line)};
  ::tools::tmp_files::TmpSettings settings{
      .leftover_age = leftover_age,
      .base_name_only = true,
      .texts = {.package = "repository", .constructor = "repository NewFileSystemRepo", .open_step = "Open filed"}};
  // The error callback in logs holds its own shared pointer to the logger, which keeps the logger
  // alive as long as the callback exists.
  return ::tools::tmp_files::NewFileSystemRepo(std::move(root), timers, std::move(logs),
                                               std::make_shared<::tools::platform::SystemClock>(), settings);
}

::tools::platform::Result<std::string> SaveTemp(TmpFileRepo& repo, const ::tools::platform::Ctx& ctx,
                                                const std::string& pattern, std::istream& source,
                                                std::chrono::nanoseconds lifetime,
                                                const ::tools::logging::Logger& log) {
  // A failed save returns here with its error, before there is a file to close.
  auto t = KV_TRY(repo.SaveTemp(ctx, pattern, source, lifetime));
  // close answers an errno value, 0 for success. The name is returned in either case.
  if (int e = t.file.close(); e != 0)
    log.errorf("repository fileSystemRepo SaveTemp file.Close failed: {}", std::strerror(e));
  return t.name;
}

}  // namespace dashboard::internal::repository
