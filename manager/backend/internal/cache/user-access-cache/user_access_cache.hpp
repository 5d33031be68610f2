#pragma once
// Users' access snapshots in Redis (the general database, never the log-in tokens' one), 600 s each,
// with three relation hashes (per module, per user, per role) through which all snapshots of one of
// them are evicted together under optimistic locking (WATCH / MULTI / EXEC).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::cache::user_access_cache {

using ::app_types::type_module::UserAccessInfo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr std::chrono::seconds kTTL{600};
inline constexpr int kOptimisticLockMaxRetries = 1000;
// Bound of an eviction that follows a committed change. It runs even when the request that made the change
// has ended, so no snapshot outlives the rights it was computed from.
inline constexpr std::chrono::seconds kEvictionTimeout{30};
// The context of such an eviction: the caller's values, no cancellation, kEvictionTimeout.
inline Ctx EvictionCtx(const Ctx& ctx) { return ctx.without_cancel().with_timeout(kEvictionTimeout); }

std::string SnapshotKey(const std::string& module, std::uint64_t user_id);
std::string ModuleRelationKey(const std::string& module);
std::string UserRelationKey(std::uint64_t user_id);
std::string RoleRelationKey(std::uint64_t role_id);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status EraseByModule(const Ctx& ctx, const std::string& module) = 0;
  virtual Status EraseByRole(const Ctx& ctx, std::uint64_t role_id) = 0;
  virtual Status EraseByUser(const Ctx& ctx, std::uint64_t user_id) = 0;
  virtual Result<UserAccessInfo> Get(const Ctx& ctx, const std::string& module, std::uint64_t user_id) = 0;
  virtual Status Set(const Ctx& ctx, const std::string& module, std::uint64_t user_id, std::uint64_t role_id,
                     const UserAccessInfo& info) = 0;
};

// On the redis_db client (nil stops start-up with "is nil!"); max_retries attempts per eviction.
std::shared_ptr<Interface> NewRedisCache(std::shared_ptr<::tools::redis::Client> client,
                                         int max_retries = kOptimisticLockMaxRetries);

// Reads a snapshot in exactly the layout Set writes (compact JSON, the four keys in order); false, with
// `out` unspecified, for any other text, which the full JSON reader then decides on.
bool DecodeSnapshot(std::string_view text, UserAccessInfo& out);

// One eviction through a relation hash; `attempts` receives the attempts it used.
Status EraseByRelationsKey(const ::tools::platform::Ctx& ctx, ::tools::redis::Client& client,
                           const std::string& relation_key, int max_retries, int* attempts = nullptr);

}  // namespace manager::internal::cache::user_access_cache
