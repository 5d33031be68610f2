#include "gateway/internal/services/service-registry/service_registry.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace gateway::internal::services::service_registry {

using tools::di::NotNil;

Service::Service(std::shared_ptr<repository::Interface> cache,
                 std::shared_ptr<remote::remote_discovery::Interface> check,
                 std::shared_ptr<tools::logging::Logger> log)
    : discoveryCache_(NotNil(std::move(cache))), client_(NotNil(std::move(check))), log_(NotNil(std::move(log))) {}

tools::platform::Status Service::PerformHealthCheck(const user_context::UserContext& ctx, const models::Service& s) {
  auto st = client_->Check(ctx.ctx(), s.BackURL);
  if (st) return {};
  // A check cut short by the caller's context (the gateway stopping) says nothing of the service: it stays.
  if (ctx.ctx().done())
    return tools::platform::fail_wrap(st.error(), "service_registry service PerformHealthCheck Check failed");
  // Only the row as it was read goes: a service that registered again meanwhile stays.
  auto gone = discoveryCache_->DeleteAsRead(ctx, s);
  if (!gone)
    log_->with_error(gone.error())
        .errorf("service_registry service PerformHealthCheck Delete {} [{}] failed", s.Name, s.Type);
  return tools::platform::fail_wrap(st.error(), "service_registry service PerformHealthCheck Check failed");
}

}  // namespace gateway::internal::services::service_registry
