#pragma once
// What a service's composition root is handed instead of process-wide fallbacks: the service log, the
// timer service, the wall clock and the service's named executors. The kit builds it once per process
// (ServiceMain) and owns it; a test builds its own.
#include <map>
#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace tools::service_kit {

struct Runtime {
  explicit Runtime(std::shared_ptr<tools::logging::Logger> l,
                   std::shared_ptr<tools::platform::Clock> c = tools::platform::SystemClock::shared())
      : log(std::move(l)), clock(std::move(c)) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::shared_ptr<tools::logging::Logger> log;
  std::shared_ptr<tools::platform::Clock> clock;
  tools::platform::TimerService timers;
  // Executors a service names for itself (made by its composition root, ended with the runtime).
  std::map<std::string, std::unique_ptr<tools::platform::Executor>> executors;
};

}  // namespace tools::service_kit
