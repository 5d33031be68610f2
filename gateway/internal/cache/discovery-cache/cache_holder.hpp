#pragma once
// The registry with a name-keyed memory cache in front: look-ups by name are answered from memory for
// 20 minutes after the database read; writes of a name drop its entry. Every other operation goes to
// the database.

#include <chrono>
#include <memory>

#include "common/backend/tools/module/cache_backend.hpp"
#include "gateway/internal/repository/discovery_repo.hpp"

namespace gateway::internal::cache::discovery_cache {

using repository::Interface;
using repository::UserContext;
using tools::platform::Result;

inline constexpr std::chrono::minutes kDefaultExpiry{20};

class CacheHolder final : public Interface {
 public:
  CacheHolder(std::shared_ptr<Interface> repo, tools::platform::TimerService& timers,
              std::chrono::milliseconds expiry = kDefaultExpiry);

  Result<models::Service> Delete(const UserContext& ctx, std::uint64_t id) override;
  Result<bool> DeleteAsRead(const UserContext& ctx, const models::Service& s) override;
  Result<models::Service> DeleteByName(const UserContext& ctx, const std::string& name) override;
  Result<std::vector<models::Service>> GetAll(const UserContext& ctx) override;
  Result<std::vector<models::Service>> GetAllWithFront(const UserContext& ctx) override;
  Result<std::vector<models::Service>> GetAllWithLogs(const UserContext& ctx) override;
  Result<models::Service> GetByName(const UserContext& ctx, const std::string& name) override;
  Result<std::vector<models::Service>> GetByNames(const UserContext& ctx,
                                                  const std::vector<std::string>& names) override;
  Result<std::pair<std::vector<models::Service>, std::int64_t>> List(const UserContext& ctx,
                                                                     const repository::ListParams& p) override;
  Result<models::Service> Upsert(const UserContext& ctx, const models::Service& s) override;

 private:
  std::shared_ptr<Interface> discoverRepo_;
  tools::module::DefaultCacheBackend memoryCacheByName_;
  std::chrono::milliseconds expiry_;
};

std::shared_ptr<CacheHolder> NewCacheHolder(std::shared_ptr<Interface> repo, tools::platform::TimerService& timers);

}  // namespace gateway::internal::cache::discovery_cache
