#pragma once
// The role repository: the only writer of the role tables ("role", role_module_access,
// role_module_right) and of the role_id of users when roles are assigned in bulk. Every operation runs on
// the transaction the context carries, else on the shared handle.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/backend/internal/models/records.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::role_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct FoundRole {
  models::Role role;
  bool found = false;
};

// Filters of List: Search is matched (lower-cased, "%" and "_" literal) against the search column;
// OrderBy must be one of ViewRoleColumns() (callers refuse others; the store never writes any other
// text into a statement).
struct ListParams {
  std::string Search;
  std::string OrderBy, OrderDirection;
  std::int64_t Offset = 0, Limit = 30;
};

struct ListPage {
  std::vector<models::ViewRole> rows;
  std::int64_t total = 0;
};

// The columns of view_role a list may be ordered by.
const std::vector<std::string>& ViewRoleColumns();

// The search text of a role: lower-cased name, U+007F, lower-cased description.
std::string RoleSearch(const std::string& name, const std::string& description);

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the rows with role_id = role_id; nothing for an empty list.
  virtual Status AddRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id,
                                     const std::vector<models::RoleModuleAccess>& rows) = 0;
  virtual Status AddRoleModuleRights(const Ctx& ctx, std::uint64_t role_id,
                                     const std::vector<models::RoleModuleRight>& rows) = 0;
  // Gives the role to the listed living users (their update_date becomes now); an empty list changes
  // nothing.
  virtual Status AddUserRole(const Ctx& ctx, std::uint64_t role_id, const std::vector<std::uint64_t>& user_ids) = 0;
  // A role other than role_id (0 excludes nothing) has exactly this name; a database failure reads false.
  virtual bool AlreadyExists(const Ctx& ctx, std::uint64_t role_id, const std::string& name) = 0;
  virtual Status ClearRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id) = 0;
  virtual Status ClearRoleModuleRights(const Ctx& ctx, std::uint64_t role_id) = 0;
  // Takes the role away from every living user holding it.
  virtual Status ClearRoleUsers(const Ctx& ctx, std::uint64_t role_id) = 0;
  // Inserts the role (create_date and update_date now; sets role.Base) and, when given, its rows.
  virtual Status Create(const Ctx& ctx, models::Role& role, const std::vector<models::RoleModuleRight>& rights = {},
                        const std::vector<models::RoleModuleAccess>& access = {}) = 0;
  virtual Result<FoundRole> GetRole(const Ctx& ctx, std::uint64_t role_id) = 0;
  // The lowest-id role of that exact name; none: "not found" "role not found".
  virtual Result<models::Role> GetRoleByName(const Ctx& ctx, const std::string& name) = 0;
  // A database failure is an error, never an empty list: a role answered without its rows and saved back
  // would lose them.
  virtual Result<std::vector<models::RoleModuleAccess>> GetRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id) = 0;
  // In database order.
  virtual Result<std::vector<models::RoleModuleRight>> GetRoleModulesRights(const Ctx& ctx, std::uint64_t role_id) = 0;

  // What role management needs besides: the whole row written back (update_date now), the roles among
  // ids (ascending id), their deletion (rows and memberships go with them), a filtered page of view_role,
  // and the transaction-scoped lock that makes a name check and the write that follows it atomic.
  virtual Status Save(const Ctx& ctx, models::Role& role) = 0;
  virtual Result<std::vector<models::Role>> GetRolesByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual Status DeleteByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<ListPage> List(const Ctx& ctx, const ListParams& params) = 0;
  // Only inside a transaction: waits for and holds until its end the lock of this role name.
  virtual Status LockName(const Ctx& ctx, const std::string& name) = 0;
};

// Stops start-up with "is nil!" without an extractor.
std::shared_ptr<Repository> NewRoleRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::role_repo
