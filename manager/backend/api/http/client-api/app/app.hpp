#pragma once
// GET /api/v1/data/page: what the front end needs for its first page (version, log-in methods and, for
// an authenticated caller, the user and the role's rights per module). Public: an anonymous caller gets
// the answer without the user part; a share-link visitor gets the link owner's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/models/records.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/services/auth-service/auth_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

namespace manager::api::http::client_api::app {

namespace models = ::manager::internal::models;
using ::tools::platform::Ctx;
using ::tools::platform::Result;

// The three reads of the role store the page needs.
class RoleReader {
 public:
  virtual ~RoleReader() = default;
  // A role that does not exist reads as an empty role.
  virtual Result<models::Role> GetRole(const Ctx& ctx, std::uint64_t id) = 0;
  // Failures read as no rows.
  virtual std::vector<models::RoleModuleAccess> GetRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id) = 0;
  virtual std::vector<models::RoleModuleRight> GetRoleModulesRights(const Ctx& ctx, std::uint64_t role_id) = 0;
};
// Reads role, role_module_access and role_module_right directly (stands in for the role store).
std::shared_ptr<RoleReader> NewTableRoleReader(std::shared_ptr<::db_connector::tx::Extractor> db);

struct Settings {
  std::string version;     // the build's version ("1.0.0" when empty)
  bool mode_beta = false;  // application_mode_beta
};

class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<RoleReader> roles,
          std::shared_ptr<::manager::internal::services::role_model_service::Service> role_model,
          std::shared_ptr<::manager::internal::services::auth_service::Interface> methods, Settings settings);
  void Info(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<RoleReader> roles_;
  std::shared_ptr<::manager::internal::services::role_model_service::Service> role_model_;
  std::shared_ptr<::manager::internal::services::auth_service::Interface> methods_;
  Settings s_;
};

}  // namespace manager::api::http::client_api::app
