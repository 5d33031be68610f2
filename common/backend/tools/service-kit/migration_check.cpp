/*
 * Decides from the migration runner's answer whether a service may start, and adapts its logger to
 * the runner's line callback.
 */
#include "common/backend/tools/service-kit/migration_check.hpp"

#include <fmt/format.h>

namespace tools::service_kit {

CheckAnswer JudgeFulfilment(::migrations::Fulfilment answer, bool force, tools::logging::Logger& log,
                            const std::string& app_name) {
  if (answer == ::migrations::Fulfilment::Fulfilled) return CheckAnswer{};
  std::string reason(::migrations::fulfilment_text(answer));
  if (!force) {
    log.warn("Migrations not fulfilled, use flag --force to start anyway");
    return CheckAnswer{Verdict::Refused, reason};
  }
  log.warn(reason);
  log.warn(fmt::format("Force start, you must repair database and restart {} in standard mode", app_name));
  return CheckAnswer{Verdict::Forced, reason};
}

::migrations::LogFn RunnerLog(std::shared_ptr<tools::logging::Logger> log) {
  // The lambda shares ownership of the logger, so the runner may keep it. "done\n\n" is logged as
  // "done", and a line of newlines alone as empty text.
  return [log](const std::string& line) {
    std::string t = line;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    log->info(t);
  };
}

}  // namespace tools::service_kit
