#pragma once
// A user's access snapshot for one module: from the cache, or computed from the metadata database (user,
// groups, role, the role's module access and rights) and cached. Users without an existing role are
// never cached.

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "common/backend/db-connector/tx/db_handle.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

namespace manager::internal::services::access_control_service {

using ::app_types::type_module::UserAccessInfo;
using ::tools::platform::Error;

// The snapshot (possibly partial) and the error; on error the caller treats the call as failed even
// when a snapshot is present.
struct AccessResult {
  std::shared_ptr<UserAccessInfo> info;
  std::optional<Error> error;
  bool ok() const { return !error && info; }
};

class Service {
 public:
  virtual ~Service() = default;
  virtual AccessResult GetUserAccessInfo(const ::tools::platform::Ctx& ctx, const std::string& module,
                                         std::uint64_t user_id) = 0;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewAccessControlService(std::shared_ptr<role_model_service::Service> role_model,
                                                 std::shared_ptr<cache::user_access_cache::Interface> cache,
                                                 ::db_connector::tx::DB db);

}  // namespace manager::internal::services::access_control_service
