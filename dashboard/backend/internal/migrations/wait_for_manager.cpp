// The repeatable component migrations upload packages to the manager's storage, so they first wait until
// the gateway knows the manager as alive, as long as it takes.
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::internal::migrations {

::tools::backoff::SigmoidBackoff manager_wait_backoff() { return ::tools::backoff::SigmoidBackoff(5, 0.5, 15); }

::tools::platform::Status wait_for_manager(const ::tools::platform::Ctx& ctx,
                                           const std::function<bool(const ::tools::platform::Ctx&)>& alive,
                                           const ::tools::logging::Logger& log,
                                           ::tools::backoff::SigmoidBackoff backoff) {
  while (!alive(ctx)) {
    log.info("Manager is not alive, waiting...");
    if (auto st = backoff.BackoffRetry(ctx); !st) return st;
  }
  return {};
}

}  // namespace dashboard::internal::migrations
