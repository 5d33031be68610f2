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
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::cache::user_access_cache {

using ::app_types::type_module::UserAccessInfo;
using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr std::chrono::seconds kTTL{600};
inline constexpr int kOptimisticLockMaxRetries = 1000;

std::string SnapshotKey(const std::string& module, std::uint64_t user_id);
std::string ModuleRelationKey(const std::string& module);
std::string UserRelationKey(std::uint64_t user_id);
std::string RoleRelationKey(std::uint64_t role_id);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status EraseByModule(const std::string& module) = 0;
  virtual Status EraseByRole(std::uint64_t role_id) = 0;
  virtual Status EraseByUser(std::uint64_t user_id) = 0;
  virtual Result<UserAccessInfo> Get(const std::string& module, std::uint64_t user_id) = 0;
  virtual Status Set(const std::string& module, std::uint64_t user_id, std::uint64_t role_id,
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
