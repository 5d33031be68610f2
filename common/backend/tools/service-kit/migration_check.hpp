#pragma once
// The schema check before `run`: whether the database holds the service's migrations up to the build
// version, and what --force makes of the answer.
//
//   Not fulfilled, without --force: "Migrations not fulfilled, use flag --force to start anyway" (warning),
//   the answer is Refused with the reason's text. With --force: the reason and "Force start, you must
//   repair database and restart <app> in standard mode" (warnings), the answer is Forced.
#include <memory>
#include <string>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/logging/logger.hpp"

namespace tools::service_kit {

enum class Verdict { Fulfilled, Forced, Refused };

struct CheckAnswer {
  Verdict verdict = Verdict::Fulfilled;
  std::string reason;  // the fulfilment text when not fulfilled
};

// What --force makes of the runner's answer (Runner::check()); logs the warnings.
CheckAnswer JudgeFulfilment(::migrations::Fulfilment answer, bool force, tools::logging::Logger& log,
                            const std::string& app_name);

// The log function of a runner: each line at info level, without its trailing newlines.
::migrations::LogFn RunnerLog(std::shared_ptr<tools::logging::Logger> log);

}  // namespace tools::service_kit
