/*
 * Carries out the registry operations over a repository, adding a live health check to look-up by
 * name. Each method makes its repository call through discoveryCache_; Discovery alone goes on to
 * serviceRegistry_ and self_. A failing step ends the method, and its error goes back through
 * fail_wrap with text naming the step.
 */
#include "gateway/internal/use-cases/discovery-use-cases/use_case.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace gateway::internal::use_cases::discovery_use_cases {

using tools::di::NotNil;
using tools::platform::fail_wrap;

UseCase::UseCase(std::shared_ptr<services::service_registry::Interface> registry,
                 std::shared_ptr<repository::Interface> cache, std::shared_ptr<services::service_registry::SelfId> self)
    : serviceRegistry_(NotNil(std::move(registry))),
      discoveryCache_(NotNil(std::move(cache))),
      self_(NotNil(std::move(self))) {}

Result<Service> UseCase::Deregister(const UserContext& ctx, std::uint64_t id) {
  auto s = discoveryCache_->Delete(ctx, id);
  if (!s) return fail_wrap(s.error(), "discovery_use_cases UseCase Deregister failed");
  return s;
}

Result<Service> UseCase::Discovery(const UserContext& ctx, const std::string& name) {
  auto s = discoveryCache_->GetByName(ctx, name);
  if (!s) return fail_wrap(s.error(), "discovery_use_cases UseCase Discovery GetByName failed");
  // The gateway's own row skips the check. The id is read from the shared SelfId on each call, so
  // a value set there after construction still counts.
  if (s->Id != self_->get()) {
    auto st = serviceRegistry_->PerformHealthCheck(ctx, *s);
    // A row was found, yet a failed check makes the whole look-up fail; the caller never receives
    // it.
    if (!st) return fail_wrap(st.error(), "discovery_use_cases UseCase Discovery PerformHealthCheck failed");
  }
  return s;
}

Result<std::pair<std::vector<Service>, std::int64_t>> UseCase::List(const UserContext& ctx, const RequestList& r) {
  auto out = discoveryCache_->List(ctx, repository::ListParams{r.Offset, r.Limit, r.OrderBy, r.OrderDirection});
  if (!out) return fail_wrap(out.error(), "discovery_use_cases UseCase List List failed");
  return out;
}

Result<std::uint64_t> UseCase::Register(const UserContext& ctx, const Registration& r) {
  Service s;
  s.FrontURL = r.FrontURL;
  s.BackURL = r.BackURL;
  s.Version = r.Version;
  s.Name = r.Name;
  s.DisplayName = r.DisplayName;
  s.LogFileRequestPath = r.LogFileRequestPath;
  s.Type = r.ServiceType;
  // Status starts as true without a check here; the service is first tested by a later look-up or
  // health pass.
  s.Status = true;
  s.RoleModel_ = r.RoleModel_;
  // s carries no id of its own, so the returned one must come from the stored row.
  auto stored = discoveryCache_->Upsert(ctx, s);
  if (!stored) return fail_wrap(stored.error(), "discovery_use_cases Register Upsert failed");
  return stored->Id;
}

}  // namespace gateway::internal::use_cases::discovery_use_cases
