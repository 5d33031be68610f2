/*
 * Works out the level the user of a Ctx holds on entities, either by reading rows through the
 * Reader or by adding a condition to a query. CallerOf yields the user first; without one, no row
 * is read. For one entity, level_of stops at the first rule that settles the level. For many,
 * GetAccessRightsMap lets stronger rules overwrite weaker ones, and NarrowToAccessible states the
 * same order in SQL. A change to the precedence therefore has to be made in all three.
 */
#include "common/backend/tools/access-rights/precedence.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace tools::access_rights {

using ::db_connector::Query;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

namespace {

// A column reference written by the calling code: letters, digits, '_' and one '.', not starting with a digit.
bool plain_column(const std::string& c) {
  // Rejects an empty name, a leading digit and a dot at either end. The loop then allows one inner
  // dot, so "p.id" passes while "a.b.c" and "id)" do not.
  if (c.empty() || (c[0] >= '0' && c[0] <= '9') || c.front() == '.' || c.back() == '.') return false;
  int dots = 0;
  for (char ch : c) {
    if (ch == '.') {
      if (++dots > 1) return false;
    } else if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) {
      return false;
    }
  }
  return true;
}

// Turns ids into signed values that are passed as one list argument for a single "IN (?)".
std::vector<Value> values_of(const std::vector<std::uint64_t>& ids) {
  std::vector<Value> out;
  out.reserve(ids.size());
  for (auto id : ids) out.emplace_back(static_cast<std::int64_t>(id));
  return out;
}

// Builds the text of one error wrap: step("GetAccessRight", "hasOwnerAccess") gives
// "access_rights_service service GetAccessRight hasOwnerAccess failed".
std::string step(const char* op, const char* callee) {
  return fmt::format("access_rights_service service {} {} failed", op, callee);
}

}  // namespace

// A missing group list becomes an empty one, so the user still counts as a caller and can hold
// access through an own row or as owner.
std::optional<Caller> CallerOf(const Ctx& ctx) {
  auto uc = ::tools::user_context::UserContext::FromCtx(ctx);
  if (!uc) return std::nullopt;
  const auto* info = uc->CurrentUserInfo();
  if (!info || !info->user_id) return std::nullopt;
  return Caller{*info->user_id, info->groups_id.value_or(std::vector<std::uint64_t>{}), info->is_super_user};
}

Precedence::Precedence(std::shared_ptr<Reader> reader, MissingOwner missing_owner)
    : reader_(::tools::di::NotNil(std::move(reader))), missing_owner_(missing_owner) {}

// Tries the rules from strongest to weakest and returns at the first that settles the level, which
// saves the later reads. The op argument is the public operation's name and serves only the error
// text.
Result<HasAccess> Precedence::level_of(const Ctx& ctx, const Caller& u, const Entity& type, std::uint64_t id,
                                       AccessRight right, const char* op) {
  // Comes before any read, so a super user gets full access even where a missing owner would be an
  // error.
  if (u.super_user) return HasAccess{true, kAccessFull};

  auto owner = reader_->OwnerOf(ctx, type, id);
  if (!owner) return fail_wrap(owner.error().wrap(step("hasOwnerAccess", "GetOwner")), step(op, "hasOwnerAccess"));
  // Under kNotFound a missing owner ends the check before a user or group row is read; under
  // kLevelNone the rows below decide.
  if (!*owner && missing_owner_ == MissingOwner::kNotFound) {
    auto nf = ::tools::server_errors::NotFound("owner rights not found").error();
    return fail_wrap(nf.wrap(step("hasOwnerAccess", "GetOwner")), step(op, "hasOwnerAccess"));
  }
  if (*owner && **owner == u.user_id) return HasAccess{true, kAccessFull};

  auto own = reader_->UserLevels(ctx, type, id, u.user_id);
  if (!own) return fail_wrap(own.error().wrap(step("getAccessByUser", "GetUsers")), step(op, "getAccessByUser"));
  // An existing own row is final: with own level 1, a group level of 3 and right 2 the answer is
  // {false, 1}, and the groups are not read.
  if (!own->empty()) return HasAccess{own->front() >= right, own->front()};

  auto groups = reader_->GroupLevels(ctx, type, id, u.groups);
  if (!groups) {
    return fail_wrap(groups.error().wrap(step("getAccessByGroups", "GetGroups")), step(op, "getAccessByGroups"));
  }
  // Starting from none covers a caller without group rows: levels 1 and 2 give 2, no rows give 0.
  AccessRight best = kAccessNone;
  for (auto l : *groups) best = std::max(best, l);
  return HasAccess{best >= right, best};
}

Result<AccessRight> Precedence::GetAccessRight(const Ctx& ctx, const Entity& type, std::uint64_t id) {
  auto u = CallerOf(ctx);
  if (!u) return kAccessNone;
  // Only the level is taken from the answer, so the right passed here has no effect on the result.
  auto got = level_of(ctx, *u, type, id, kAccessNone, "GetAccessRight");
  if (!got) return std::unexpected(got.error());
  return got->level;
}

Result<HasAccess> Precedence::HasAccessRights(const Ctx& ctx, const Entity& type, std::uint64_t id, AccessRight right) {
  auto u = CallerOf(ctx);
  if (!u) return HasAccess{false, kAccessNone};
  return level_of(ctx, *u, type, id, right, "HasAccessRights");
}

Result<AccessRightsMap> Precedence::GetAccessRightsMap(const Ctx& ctx, const Entity& type,
                                                       const std::vector<std::uint64_t>& ids) {
  AccessRightsMap out;
  auto u = CallerOf(ctx);
  if (!u) return out;
  if (u->super_user) {
    for (auto id : ids) out[id] = kAccessFull;
    return out;
  }
  auto rows = reader_->RowsOfCaller(ctx, type, ids, u->user_id, u->groups);
  if (!rows) return fail_wrap(rows.error(), step("GetAccessRightsMap", "RowsOfCaller"));
  // The three loops run from the weakest rule to the strongest, and their order is the precedence.
  // With group levels 1 and 3 and an own level 2, the entry goes 1, 3, 2, and an owner row would
  // lift it to 3.
  for (const auto& g : rows->groups) {
    auto [it, fresh] = out.emplace(g.EntityId, g.AccessRight);
    if (!fresh) it->second = std::max(it->second, g.AccessRight);
  }
  for (const auto& r : rows->own) out[r.EntityId] = r.AccessRight;  // the own row wins, even when lower
  for (const auto& o : rows->owned) out[o.EntityId] = kAccessFull;
  return out;
}

Result<HasAllAccess> Precedence::HasAllAccessRights(const Ctx& ctx, const Entity& type,
                                                    const std::vector<std::uint64_t>& ids, AccessRight right) {
  // Asked here as well because the map alone can't tell "no caller" from "no rows": both come back
  // empty.
  if (!CallerOf(ctx)) return HasAllAccess{false, std::nullopt};
  auto levels = GetAccessRightsMap(ctx, type, ids);
  if (!levels) return fail_wrap(levels.error(), step("HasAllAccessRights", "GetAccessRightsMap"));
  for (auto id : ids) {
    auto it = levels->find(id);
    // The first id that falls short settles the answer, yet the levels of all ids are still
    // returned with it.
    if (it == levels->end() || it->second < right) return HasAllAccess{false, std::move(*levels)};
  }
  return HasAllAccess{true, std::move(*levels)};
}

Query Precedence::QueryAccessRights(const Ctx& ctx, const Entity& type, AccessRight right, const std::string& id_column,
                                    const Query& base) const {
  auto u = CallerOf(ctx);
  const std::string column = id_column.empty() ? "id" : id_column;
  // The column becomes part of the SQL text and can't be bound, hence the check. It comes before
  // the super user's shortcut, so a bad name selects nothing for a super user too.
  if (!u || !plain_column(column)) return base.where("1 = 2");
  if (u->super_user) return base;
  return NarrowToAccessible(base, type, right, column, u->user_id, u->groups);
}

// The id column is formatted into the SQL unchecked, so a direct caller must pass a proper column
// name. An own row at or above the right is selected by the second part; the NOT IN of the third
// drops group rows whose entity has a lower own row. With right 2, own level 1 and group level 3,
// the entity stays out.
Query NarrowToAccessible(const Query& base, const Entity& entity, AccessRight right, const std::string& id_column,
                         std::uint64_t user_id, const std::vector<std::uint64_t>& group_ids) {
  const Value uid(static_cast<std::int64_t>(user_id));
  // An empty group list expands to NULL: the group selection then matches no row.
  return base.where(
      fmt::format("{} IN (SELECT entity_id FROM owners WHERE entity_type = ? AND owner_id = ?"
                  " UNION ALL SELECT entity_id FROM users_rights WHERE entity_type = ?"
                  " AND COALESCE(access_right, 0) >= ? AND user_id = ?"
                  " UNION ALL SELECT entity_id FROM groups_rights WHERE entity_type = ? AND group_id IN (?)"
                  " AND COALESCE(access_right, 0) >= ? AND entity_id NOT IN (SELECT entity_id FROM users_rights"
                  " WHERE entity_type = ? AND user_id = ? AND COALESCE(access_right, 0) < ?))",
                  id_column),
      {entity, uid, entity, right, uid, entity, values_of(group_ids), right, entity, uid, right});
}

}  // namespace tools::access_rights
