#include "gateway/internal/cache/discovery-cache/cache_holder.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace gateway::internal::cache::discovery_cache {

using models::Service;
using tools::platform::fail_wrap;

CacheHolder::CacheHolder(std::shared_ptr<Interface> repo, tools::platform::TimerService& timers,
                         std::chrono::milliseconds expiry)
    : discoverRepo_(tools::di::NotNil(std::move(repo))), memoryCacheByName_(timers), expiry_(expiry) {}

Result<Service> CacheHolder::Delete(const UserContext& ctx, std::uint64_t id) {
  auto s = discoverRepo_->Delete(ctx, id);
  if (!s) return fail_wrap(s.error(), "discovery_cache CacheHolder Delete Delete failed");
  (void)memoryCacheByName_.DropCache(s->Name);
  return s;
}

Result<bool> CacheHolder::DeleteAsRead(const UserContext& ctx, const Service& s) {
  auto gone = discoverRepo_->DeleteAsRead(ctx, s);
  if (!gone) return fail_wrap(gone.error(), "discovery_cache CacheHolder DeleteAsRead DeleteAsRead failed");
  if (*gone) (void)memoryCacheByName_.DropCache(s.Name);
  return gone;
}

Result<Service> CacheHolder::DeleteByName(const UserContext& ctx, const std::string& name) {
  (void)memoryCacheByName_.DropCache(name);
  auto s = discoverRepo_->DeleteByName(ctx, name);
  if (!s) return fail_wrap(s.error(), "discovery_cache CacheHolder DeleteByName DeleteByName failed");
  return s;
}

Result<std::vector<Service>> CacheHolder::GetAll(const UserContext& ctx) {
  auto r = discoverRepo_->GetAll(ctx);
  if (!r) return fail_wrap(r.error(), "discovery_cache CacheHolder GetAll GetAll failed");
  return r;
}

Result<std::vector<Service>> CacheHolder::GetAllWithFront(const UserContext& ctx) {
  auto r = discoverRepo_->GetAllWithFront(ctx);
  if (!r) return fail_wrap(r.error(), "discovery_cache CacheHolder GetAllWithFront GetAllWithFront failed");
  return r;
}

Result<std::vector<Service>> CacheHolder::GetAllWithLogs(const UserContext& ctx) {
  auto r = discoverRepo_->GetAllWithLogs(ctx);
  if (!r) return fail_wrap(r.error(), "discovery_cache CacheHolder GetAllWithLogs GetAllWithLogs failed");
  return r;
}

Result<Service> CacheHolder::GetByName(const UserContext& ctx, const std::string& name) {
  if (auto hit = memoryCacheByName_.GetCache(name); hit && *hit) {
    if (const auto* s = std::any_cast<std::shared_ptr<const Service>>(&**hit)) return **s;
  }
  auto s = discoverRepo_->GetByName(ctx, name);
  if (!s) return fail_wrap(s.error(), "discovery_cache CacheHolder GetByName GetByName failed");
  (void)memoryCacheByName_.SetCache(s->Name, std::make_shared<const Service>(*s), expiry_);
  return s;
}

Result<std::vector<Service>> CacheHolder::GetByNames(const UserContext& ctx, const std::vector<std::string>& names) {
  auto r = discoverRepo_->GetByNames(ctx, names);
  if (!r) return fail_wrap(r.error(), "discovery_cache CacheHolder GetByNames GetByNames failed");
  return r;
}

Result<std::pair<std::vector<Service>, std::int64_t>> CacheHolder::List(const UserContext& ctx,
                                                                        const repository::ListParams& p) {
  auto r = discoverRepo_->List(ctx, p);
  if (!r) return fail_wrap(r.error(), "discovery_cache CacheHolder List List failed");
  return r;
}

Result<Service> CacheHolder::Upsert(const UserContext& ctx, const Service& s) {
  (void)memoryCacheByName_.DropCache(s.Name);
  auto r = discoverRepo_->Upsert(ctx, s);
  if (!r) return fail_wrap(r.error(), "discovery_cache CacheHolder Upsert Upsert failed");
  return r;
}

std::shared_ptr<CacheHolder> NewCacheHolder(std::shared_ptr<Interface> repo, tools::platform::TimerService& timers) {
  return std::make_shared<CacheHolder>(std::move(repo), timers);
}

}  // namespace gateway::internal::cache::discovery_cache
