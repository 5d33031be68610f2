#pragma once
// What the calling user may do with an entity, from the grants a Reader holds (store.hpp).
//
//   Precedence rights(store, MissingOwner::kLevelNone);
//   auto [ok, level] = KV_TRY(rights.HasAccessRights(ctx, "project", id, kAccessEdit));
//   db_connector::Query page = rights.QueryAccessRights(ctx, "project", kAccessRead, "id").table("project");
//
// The caller is the access snapshot of the user context the Ctx carries: its user_id, groups_id and
// is_super_user (role right codes play no part). Precedence, the same in every operation: a super user
// holds 3 on every entity; the owner holds 3; otherwise the user's own row decides whenever it exists,
// even below a group's row; only without an own row does the best row of the user's groups count; with
// no applicable row the level is 0. Without a caller every answer is "no access".
// An entity without an owner row answers as the owning service decides (MissingOwner): the "not found"
// error "owner rights not found" (404), or no owner, so the rows decide.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/access-rights/store.hpp"

namespace tools::access_rights {

enum class MissingOwner { kNotFound, kLevelNone };

// Entity id -> the caller's level; an entity absent from the map is level 0.
using AccessRightsMap = std::map<std::uint64_t, AccessRight>;

struct HasAccess {
  bool allowed = false;
  AccessRight level = 0;
};
struct HasAllAccess {
  bool allowed = false;
  // Absent without a caller.
  std::optional<AccessRightsMap> levels{};
};

// The caller of a Ctx: present when its user context names a user.
struct Caller {
  std::uint64_t user_id = 0;
  std::vector<std::uint64_t> groups{};
  bool super_user = false;
};
std::optional<Caller> CallerOf(const Ctx& ctx);

class Precedence {
 public:
  // Stops with "is nil!" without a reader.
  Precedence(std::shared_ptr<Reader> reader, MissingOwner missing_owner);

  Result<AccessRight> GetAccessRight(const Ctx& ctx, const Entity& type, std::uint64_t id);
  Result<HasAccess> HasAccessRights(const Ctx& ctx, const Entity& type, std::uint64_t id, AccessRight right);
  Result<AccessRightsMap> GetAccessRightsMap(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids);
  // Granted for an empty list.
  Result<HasAllAccess> HasAllAccessRights(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids,
                                          AccessRight right);
  // The base narrowed to the entities the caller holds the level on: no condition for a super user,
  // "1 = 2" without a caller or for an id column that is not a plain (optionally table-qualified) name.
  ::db_connector::Query QueryAccessRights(const Ctx& ctx, const Entity& type, AccessRight right,
                                          const std::string& id_column,
                                          const ::db_connector::Query& base = ::db_connector::Query()) const;

 private:
  Result<HasAccess> level_of(const Ctx& ctx, const Caller& u, const Entity& type, std::uint64_t id, AccessRight right,
                             const char* op);

  std::shared_ptr<Reader> reader_;
  MissingOwner missing_owner_;
};

// The narrowing condition for one caller (for callers that build their SQL by hand and for benchmarks):
// "<id column> IN (<owners> UNION ALL <own rows> UNION ALL <group rows without a lower own row>)".
::db_connector::Query NarrowToAccessible(const ::db_connector::Query& base, const Entity& entity, AccessRight right,
                                         const std::string& id_column, std::uint64_t user_id,
                                         const std::vector<std::uint64_t>& group_ids);

}  // namespace tools::access_rights
