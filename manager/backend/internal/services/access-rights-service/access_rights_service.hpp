#pragma once
// What the calling user may do with data sources, datasets and saved filters.
//
//   auto [ok, level] = KV_TRY(rights->HasAccessRights(uc, {.EntityType = kEntityDataset, .EntityId = id,
//                                                          .Right = kAccessEdit}));
//   if (!ok) return fail(Forbidden("not enough access rights"));
//
//   AccessQuery q = rights->QueryAccessRights(uc, {.Entity = kEntityDataset, .Right = kAccessRead});
//   auto page = q.query.table("view_dataset").where("name ILIKE ?", {pattern}).order("id").limit(30);
//   auto sql = page.to_sql(tools::db::Dialect::Postgres);  auto rows = q.db.query(sql.text, sql.params);
//
// The caller is the access snapshot of the user context the Ctx carries (UserContext converts to its
// Ctx): its user_id, groups_id and is_super_user; role right codes play no part here.
// Precedence, the same in every operation: a super user holds 3 on every entity; the owner holds 3;
// otherwise the user's own row decides whenever it exists, even below a group's row; only without an own
// row does the best row of the user's groups count; with no applicable row the level is 0.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/access-rights/precedence.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::services::access_rights_service {

namespace ar = ::manager::internal::repository::access_rights_repo;
using ar::AccessRight;
using ar::Entity;
using ::tools::platform::Ctx;
using ::tools::platform::Result;

struct VerifyParams {
  ar::Entity EntityType{};
  std::uint64_t EntityId = 0;
  ar::AccessRight Right = 0;
};
struct VerifyAllParams {
  ar::Entity Entity{};
  std::vector<std::uint64_t> EntityIds{};
  ar::AccessRight Right = 0;
};
struct GetParams {
  ar::Entity Entity{};
  std::uint64_t EntityId = 0;
};
struct GetMultipleParams {
  ar::Entity Entity{};
  std::vector<std::uint64_t> EntityIds{};
};
struct QueryParams {
  ar::Entity Entity{};
  ar::AccessRight Right = 0;
  // The caller's column holding the entity id; empty means "id". A plain or table-qualified column name.
  std::string IdColumn{};
};

// Entity id -> the caller's level (absent: 0); the answers of the checks. The precedence is the toolkit's.
using ::tools::access_rights::AccessRightsMap;
using ::tools::access_rights::HasAccess;
using ::tools::access_rights::HasAllAccess;

// A list query narrowed to the entities the caller holds the level on: the handle to run it on (the
// request's transaction or the metadata database) and a query carrying the one narrowing condition (none
// for a super user; "1 = 2" without a caller). The caller adds its table, conditions, order and paging.
struct AccessQuery {
  ::db_connector::tx::DB db{};
  ::db_connector::Query query{};
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ar::AccessRight> GetAccessRight(const Ctx& ctx, const GetParams& params) = 0;
  virtual Result<AccessRightsMap> GetAccessRightsMap(const Ctx& ctx, const GetMultipleParams& params) = 0;
  // About an entity without an owner row (a nonexistent one) an ordinary caller gets the 404 "owner
  // rights not found" error; a super user gets (true, 3).
  virtual Result<HasAccess> HasAccessRights(const Ctx& ctx, const VerifyParams& params) = 0;
  // True for an empty list.
  virtual Result<HasAllAccess> HasAllAccessRights(const Ctx& ctx, const VerifyAllParams& params) = 0;
  virtual AccessQuery QueryAccessRights(const Ctx& ctx, const QueryParams& params) = 0;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewAccessRightsService(std::shared_ptr<ar::Repository> repo,
                                                std::shared_ptr<::db_connector::tx::Extractor> extractor);

// The narrowing condition of QueryAccessRights for one caller (exposed for benchmarks and callers that
// build their SQL by hand): "<id column> IN (<owners> UNION ALL <own rows> UNION ALL <group rows>)".
using ::tools::access_rights::NarrowToAccessible;

}  // namespace manager::internal::services::access_rights_service
