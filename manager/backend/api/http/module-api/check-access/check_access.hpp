#pragma once
// The module API's check-access routes, asked by the other services:
//   POST /api/module/v1/check-access          a user's session token -> the user's snapshot for the
//                                             calling module (Module-Name)
//   GET  /api/module/v1/check-access/modules  the modules the user's role opens (the gateway)
//   GET  /api/module/v1/check-access/logs     whether the user may read the action log (the gateway)
// Only live session tokens pass check-access: API tokens and share-link tokens are no session keys. No
// route changes state; building a snapshot may fill the snapshot cache.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/models/records.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::api::http::module_api::check_access {

// The role store's read of a role's module-access rows, in row order.
using RoleModuleAccessReader = std::function<::tools::platform::Result<std::vector<internal::models::RoleModuleAccess>>(
    const ::tools::platform::Ctx&, std::uint64_t role_id)>;

struct Deps {
  std::shared_ptr<::tools::rest_service::Service> rest{};
  std::shared_ptr<internal::services::access_control_service::Service> access_control{};
  std::shared_ptr<internal::services::role_model_service::Service> role_model{};
  std::shared_ptr<internal::tools::jwt_service::Service> jwt{};
  RoleModuleAccessReader role_module_access{};
  std::shared_ptr<internal::repository::token_repo::Interface> sessions{};
};

class Handler {
 public:
  // Each dependency missing stops start-up with "is nil!".
  explicit Handler(Deps deps);
  void GetUserAccess(::tools::http::Context& c) const;
  void GetModulesWithAccess(::tools::http::Context& c) const;
  void HasLogsAccess(::tools::http::Context& c) const;

 private:
  Deps d_{};
};

// Request records (their member lists also describe the routes in the API document).
struct RequestGetUserAccess {
  std::string token;
  static auto fields() {
    return std::make_tuple(::tools::rest_service::field("Token", &RequestGetUserAccess::token, {.json = "token"}));
  }
};

}  // namespace manager::api::http::module_api::check_access
