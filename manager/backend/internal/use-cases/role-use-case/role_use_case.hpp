#pragma once
// Role management: creating, changing, deleting, reading and listing roles, and the name check. Creating
// and changing a role also decide, whole, which users hold it. Changes need the roles right (16).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/models/records.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/role-repo/role_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::use_cases::role_use_case {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using UserContext = ::tools::user_context::UserContext;

struct ModuleRights {
  std::string ModuleName;
  // Absent (or null): the module gets no rows at all; an empty list: an access row only.
  std::optional<std::vector<std::int64_t>> Rights;
  bool ModuleAccess = false;
};

// Creation and change alike.
struct RequestCreate {
  std::string Name, Description, RolePreset, RedirectLink;
  // Everyone who is to hold the role afterwards.
  std::vector<std::uint64_t> Users;
  std::vector<role_use_case::ModuleRights> ModuleRights;
};

struct RequestList {
  std::string Search;
  std::int64_t Offset = 0, Limit = 30;
  std::string OrderBy, OrderDirection;
};

struct RequestValidate {
  std::uint64_t Id = 0;
  std::string Name;
};

struct RoleWithUsers {
  models::Role role;
  std::vector<models::Users> users;
};

struct RoleDetails {
  models::Role role;
  std::vector<models::Users> users;
  std::vector<services::role_model_service::RoleModuleAggregate> role_modules;
};

struct RoleList {
  std::vector<models::ViewRole> rows;
  std::int64_t total = 0;
  std::vector<models::Users> owners;
};

// The module rows of a request: duplicates refused, at least one code in total, and only codes a role
// model defines: in the manager's own module ("manager") the codes of its model (own_model), in any other
// module one bit of that module's mask (each right of a role model is one bit), so a code such as -1 can
// never stand for every right. A code outside them is a validation error under "module_rights.rights"
// with the key "defined" and the module and code as its condition.
struct ModuleRows {
  std::vector<models::RoleModuleAccess> access;
  std::vector<models::RoleModuleRight> rights;
};
Result<ModuleRows> BuildModuleRows(const std::vector<ModuleRights>& entries,
                                   const services::role_model_service::RoleModel& own_model);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<RoleWithUsers> Create(const UserContext& uc, const RequestCreate& req) = 0;
  // The deleted roles in id order; none of the ids stored: 404 "role not found".
  virtual Result<std::vector<models::Role>> DeleteMultiple(const UserContext& uc,
                                                           const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<RoleDetails> Get(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<RoleList> List(const Ctx& ctx, const RequestList& req) = 0;
  virtual Result<RoleWithUsers> Update(const UserContext& uc, std::uint64_t id, const RequestCreate& req) = 0;
  virtual Status Validate(const Ctx& ctx, const RequestValidate& req) = 0;
};

// Each dependency missing stops start-up with "is nil!". The cache is held for the handler's evictions.
std::shared_ptr<Interface> NewUseCase(std::shared_ptr<::db_connector::tx::Injector> injector,
                                      std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                      std::shared_ptr<services::role_model_service::Service> role_model,
                                      std::shared_ptr<repository::role_repo::Repository> roles,
                                      std::shared_ptr<repository::users_repo::Repository> users,
                                      std::shared_ptr<cache::user_access_cache::Interface> cache);

}  // namespace manager::internal::use_cases::role_use_case
