#pragma once
// What the calling user may do with projects, widgets and components, and the manager's details of the
// rows that grant it.
//
//   auto [ok, level] = KV_TRY(rights->HasAccessRights(uc, {.Entity = kEntityProject, .EntityID = id,
//                                                          .Right = kAccessEdit}));
//   auto page = rights->QueryAccessRights(uc, {.Entity = kEntityProject, .Right = kAccessRead}).table("project");
//   KV_CHECK(tools::WaitFirstError(uc, {rights->LoadUsers(uc, &users), rights->LoadGroups(uc, &groups)}));
//
// The grants are the toolkit's tables and precedence (tools/access-rights/): a super user holds 3, the
// owner 3, else the own row decides, else the best group row, else 0. An entity without an owner row is
// level 0 for ordinary callers (no "not found"); without a caller every answer is "no access".
// The manager's details (Load*) are best-effort: a manager failure is logged at error level, handed to
// the task's caller as its error, and leaves the list as it was. Filter* check the users and groups named
// in a write: only what the manager returns is kept.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/access-rights/precedence.hpp"
#include "common/backend/tools/access-rights/store.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/tools/tools.hpp"

namespace dashboard::internal::services::access_rights_service {

using ::tools::access_rights::AccessRight;
using ::tools::access_rights::AccessRightsMap;
using ::tools::access_rights::Entity;
using ::tools::access_rights::HasAccess;
using ::tools::access_rights::kAccessEdit;
using ::tools::access_rights::kAccessFull;
using ::tools::access_rights::kAccessNone;
using ::tools::access_rights::kAccessRead;
using ::tools::platform::Ctx;
using ::tools::platform::Result;

inline const Entity kEntityProject = "project";
inline const Entity kEntityWidget = "widget";
inline const Entity kEntityComponent = "component";

// The repository over owners, users_rights and groups_rights ("repository accessRightsRepo" in errors).
using AccessRightsRepo = ::tools::access_rights::Store;
std::shared_ptr<AccessRightsRepo> NewAccessRightsRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

struct QueryParams {
  ::tools::access_rights::Entity Entity{};
  AccessRight Right = 0;
};
struct GetParams {
  ::tools::access_rights::Entity Entity{};
  std::uint64_t EntityID = 0;
};
struct GetMultipleParams {
  ::tools::access_rights::Entity Entity{};
  std::vector<std::uint64_t> EntityIDs{};
};
struct VerifyParams {
  ::tools::access_rights::Entity Entity{};
  std::uint64_t EntityID = 0;
  AccessRight Right = 0;
};
struct VerifyAllParams {
  ::tools::access_rights::Entity Entity{};
  std::vector<std::uint64_t> EntityIDs{};
  AccessRight Right = 0;
};
struct VerifyAnyParams {
  ::tools::access_rights::Entity Entity{};
  std::uint64_t EntityID = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Replace the list by one row per user (group) the manager returns, in its order, with its record and
  // the requested level (a repeated id keeps its last row); entity type and id are left empty. A null
  // list is done at once.
  virtual tools::Awaitable FilterGroups(const Ctx& ctx, std::vector<models::GroupsRights>* rows) = 0;
  virtual tools::Awaitable FilterUsers(const Ctx& ctx, std::vector<models::UsersRights>* rows) = 0;
  virtual Result<AccessRight> GetAccessRight(const Ctx& ctx, const GetParams& params) = 0;
  virtual Result<AccessRightsMap> GetAccessRightsMap(const Ctx& ctx, const GetMultipleParams& params) = 0;
  virtual Result<HasAccess> HasAccessRights(const Ctx& ctx, const VerifyParams& params) = 0;
  // Granted for an empty list.
  virtual Result<bool> HasAllAccessRights(const Ctx& ctx, const VerifyAllParams& params) = 0;
  // Any level 1 or above on at least one of the entities (owner, own row or a group row; an own row does
  // not hide group rows here). Granted without parameters.
  virtual Result<bool> HasAnyAccessRights(const Ctx& ctx, const std::vector<VerifyAnyParams>& params) = 0;
  // Groups the manager does not return are removed; the rest keep their order.
  virtual tools::Awaitable LoadGroups(const Ctx& ctx, std::vector<models::GroupsRights>* rows) = 0;
  // Rows whose user the manager does not return stay, without a record.
  virtual tools::Awaitable LoadUsers(const Ctx& ctx, std::vector<models::UsersRights>* rows) = 0;
  // The list condition on the entity table's column id.
  virtual ::db_connector::Query QueryAccessRights(const Ctx& ctx, const QueryParams& params) = 0;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewAccessRightsService(std::shared_ptr<AccessRightsRepo> repo,
                                                ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                                                std::shared_ptr<::tools::logging::Logger> log);

}  // namespace dashboard::internal::services::access_rights_service
