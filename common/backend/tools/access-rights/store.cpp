/*
 * Reads and writes the owner, user and group grant tables through the database handle that the
 * extractor gives for the context. Most reads build a Query, add conditions with filtered or
 * any_of, and go through run_scan, which turns each result row into a struct; writes and the
 * caller lookup assemble their SQL text directly. Ids are unsigned in the structs but signed in
 * the database, so the small converters at the top sit on both paths. Public Store operations wrap
 * a failure with context, which names the operation and the step.
 */
#include "common/backend/tools/access-rights/store.hpp"

#include <fmt/format.h>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace tools::access_rights {

using ::db_connector::Query;
using ::tools::db::Params;
using ::tools::db::Row;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

namespace {

// The cast keeps the bits, so an id above the signed maximum would be bound as a negative number;
// uint_col casts it back on reading.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

// Makes one list argument for a single "IN (?)"; it is a template because it serves both ids and
// access levels, which differ in signedness.
template <class T>
std::vector<Value> values_of(const std::vector<T>& ids) {
  std::vector<Value> out;
  out.reserve(ids.size());
  for (auto id : ids) out.emplace_back(static_cast<std::int64_t>(id));
  return out;
}

// A PostgreSQL bigint[] literal, bound as one text value.
std::string id_array(const std::vector<std::uint64_t>& ids) {
  // Ids 3 and 5 give "{3,5}" and an empty list gives "{}", which is a valid empty array.
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "}";
}

// A null column reads as 0, which is how a null owner becomes OwnerId 0. A failed read is passed
// on as an error and not turned into 0.
Result<std::uint64_t> uint_col(const Row& r, const char* col) {
  return static_cast<std::uint64_t>(KV_TRY(r.get_opt<std::int64_t>(col)).value_or(0));
}
// A null level reads as 0 (none).
Result<AccessRight> level_col(const Row& r, const char* col) {
  return KV_TRY(r.get_opt<std::int64_t>(col)).value_or(kAccessNone);
}

// The values are given by position, so their order must follow the fields of UserRow, and the
// query must select all four columns by these names.
Result<UserRow> scan_user(const Row& r) {
  return UserRow{KV_TRY(r.get<std::string>("entity_type")), KV_TRY(uint_col(r, "entity_id")),
                 KV_TRY(uint_col(r, "user_id")), KV_TRY(level_col(r, "access_right"))};
}
Result<GroupRow> scan_group(const Row& r) {
  return GroupRow{KV_TRY(r.get<std::string>("entity_type")), KV_TRY(uint_col(r, "entity_id")),
                  KV_TRY(uint_col(r, "group_id")), KV_TRY(level_col(r, "access_right"))};
}
// Reads no level, since the owner queries select no access_right column.
Result<OwnerRow> scan_owner(const Row& r) {
  return OwnerRow{KV_TRY(r.get<std::string>("entity_type")), KV_TRY(uint_col(r, "entity_id")),
                  KV_TRY(uint_col(r, "owner_id"))};
}

// Renders the query for PostgreSQL, runs it and applies scan to each row. The first row that can't
// be scanned ends the run with its error, so a caller gets the full list or none. Errors leave
// here without the operation's wrap, which the calling method adds.
template <class T, class F>
Result<std::vector<T>> run_scan(const Ctx& ctx, const ::db_connector::tx::DB& h, const Query& q, F scan) {
  auto sql = q.to_sql(::tools::db::Dialect::Postgres);
  auto rs = KV_TRY(h.query(ctx, sql.text, sql.params));
  std::vector<T> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(scan(row)));
  return out;
}

// For queries that select just access_right; the levels come back in the order of the rows, with
// nulls as 0.
Result<std::vector<AccessRight>> levels(const Ctx& ctx, const ::db_connector::tx::DB& h, const Query& q) {
  return run_scan<AccessRight>(ctx, h, q, [](const Row& r) { return level_col(r, "access_right"); });
}

// An empty list expands to NULL, so "x IN (NULL)" matches no row.
Query filtered(Query q, const ListParams& p, const char* id_column, bool with_rights) {
  // Each test asks whether the list is present, not whether it has elements. An empty list must
  // still add its condition, or a filter meant to match nothing would match everything of the
  // type.
  if (p.Ids) q = q.where(fmt::format("{} IN (?)", id_column), {values_of(*p.Ids)});
  if (p.EntityIds) q = q.where("entity_id IN (?)", {values_of(*p.EntityIds)});
  if (with_rights && p.RightsIn) q = q.where("COALESCE(access_right, 0) IN (?)", {values_of(*p.RightsIn)});
  return q.where("entity_type = ?", {p.EntityType});
}

// The groups joined with OR; without a group "1 = 2".
Query any_of(Query q, const std::vector<MultipleParams>& groups, const char* id_column, bool with_rights) {
  // Handled apart so that an empty request can't turn into a query without a restriction.
  if (groups.empty()) return q.where("1 = 2");
  Query either;
  for (const auto& g : groups) {
    // ListParams is filled by position. EntityIds and Ids have the same type, so swapping them
    // would compile and filter on the wrong columns.
    auto one = filtered(Query(), {g.EntityType, g.EntityIds, g.Ids, g.RightsIn}, id_column, with_rights);
    if (with_rights && g.AtLeast) one = one.where("COALESCE(access_right, 0) >= ?", {*g.AtLeast});
    // Conditions within a group are joined with AND, and groups with OR: "project" with entities 1
    // and 2, plus "dataset" with AtLeast 2, selects rows that meet either pair. A row that fits
    // both of two overlapping groups is still returned once.
    either = either.or_where(one);
  }
  return q.where(either);
}

// Builds one INSERT with a tuple of four placeholders per row, so two rows bind eight values. The
// rows must not be empty, since VALUES would then have nothing after it; the callers return early
// for that case. Table and column names go into the text as they are and come from literals in
// this file.
template <class Rows, class Fn>
Status insert_rows(const Ctx& ctx, const ::db_connector::tx::DB& h, const char* table, const char* id_column,
                   const Entity& type, std::uint64_t entity_id, const Rows& rows, Fn id_and_level) {
  std::string sql = fmt::format("INSERT INTO {} (entity_type, entity_id, {}, access_right) VALUES ", table, id_column);
  Params p;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
    auto [id, level] = id_and_level(rows[i]);
    // The order must match the column list above: type, entity, user or group, level.
    p.insert(p.end(), {Value(type), id_value(entity_id), id_value(id), Value(level)});
  }
  KV_TRY(h.exec(ctx, sql, p));
  return {};
}

}  // namespace

Store::Store(std::shared_ptr<::db_connector::tx::Extractor> extractor, Words words)
    : ex_(::tools::di::NotNil(std::move(extractor))), words_(std::move(words)) {}

// With the default words, context("GetOwner", "Find") gives "repository accessRightsRepo GetOwner
// Find failed".
std::string Store::context(const char* op, const char* step) const {
  return fmt::format("{} {} {} {} failed", words_.package, words_.type, op, step);
}

// A plain insert that doesn't replace an owner row already there. An owner_id of 0 would be read
// back by OwnerOf as no owner.
Status Store::CreateOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id, std::uint64_t owner_id) {
  auto r = ex_->ExtractDB(ctx).exec(ctx, "INSERT INTO owners (entity_type, entity_id, owner_id) VALUES (?, ?, ?)",
                                    {type, id_value(entity_id), id_value(owner_id)});
  if (!r) return fail_wrap(r.error(), context("SaveOwner", "Create"));
  return {};
}

Status Store::CreateUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                          const std::vector<UserRow>& rows) {
  // Returns before a database handle is asked for, and keeps the empty list away from insert_rows.
  if (rows.empty()) return {};
  auto st =
      insert_rows(ctx, ex_->ExtractDB(ctx), "users_rights", "user_id", type, entity_id, rows, [](const UserRow& r) {
        // Only the user id and the level are taken from a row; whatever its EntityType and
        // EntityId hold is ignored.
        return std::pair{r.UserId, r.AccessRight};
      });
  if (!st) return fail_wrap(st.error(), context("SaveUsers", "Create"));
  return {};
}

Status Store::CreateGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                           const std::vector<GroupRow>& rows) {
  if (rows.empty()) return {};
  auto st =
      insert_rows(ctx, ex_->ExtractDB(ctx), "groups_rights", "group_id", type, entity_id, rows, [](const GroupRow& r) {
        // As for users, the type and entity id inside the row are not used.
        return std::pair{r.GroupId, r.AccessRight};
      });
  if (!st) return fail_wrap(st.error(), context("SaveGroups", "Create"));
  return {};
}

// Shared by the three deletions, which differ only in the table and in the operation name for the
// error text. Ids 4 and 9 give "entity_id IN (?, ?)" with the type bound first and then both ids.
Status Store::remove(const Ctx& ctx, const char* table, const char* op, const Entity& type,
                     const std::vector<std::uint64_t>& ids) {
  // Needed because "IN ()" is not valid in PostgreSQL.
  if (ids.empty()) return {};
  std::string sql = fmt::format("DELETE FROM {} WHERE entity_type = ? AND entity_id IN (", table);
  Params p{Value(type)};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    p.push_back(id_value(ids[i]));
  }
  // The closing bracket of the IN list is added only here, after the last placeholder.
  auto r = ex_->ExtractDB(ctx).exec(ctx, sql + ")", p);
  if (!r) return fail_wrap(r.error(), context(op, "Delete"));
  return {};
}

Status Store::DeleteOwners(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids) {
  return remove(ctx, "owners", "DeleteOwner", type, ids);
}
Status Store::DeleteUsers(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids) {
  return remove(ctx, "users_rights", "DeleteUsersRights", type, ids);
}
Status Store::DeleteGroups(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids) {
  return remove(ctx, "groups_rights", "DeleteGroupsRights", type, ids);
}

// Ordering by owner_id makes the single row predictable if an entity has several: the lowest id is
// taken, and a null comes last in PostgreSQL's ascending order, so a real owner is preferred to
// it.
Result<std::optional<std::uint64_t>> Store::OwnerOf(const Ctx& ctx, const Entity& type, std::uint64_t id) {
  auto q = Query("owners")
               .select("entity_type, entity_id, owner_id")
               .where("entity_type = ? AND entity_id = ?", {type, id_value(id)})
               .order("owner_id")
               .limit(1);
  auto rows = run_scan<OwnerRow>(ctx, ex_->ExtractDB(ctx), q, scan_owner);
  if (!rows) return fail_wrap(rows.error(), context("GetOwner", "Find"));
  // No row and a null owner, scanned as 0, both count as "no owner", so a caller can't tell them
  // apart.
  if (rows->empty() || rows->front().OwnerId == 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{rows->front().OwnerId};
}

// The result is a list so that "no own row" (empty) stays distinct from "own row with level 0".
// Precedence relies on this: the second blocks the groups' rows, the first does not.
Result<std::vector<AccessRight>> Store::UserLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                                   std::uint64_t user_id) {
  auto q = Query("users_rights")
               .select("access_right")
               .where("entity_type = ? AND entity_id = ? AND user_id = ?", {type, id_value(id), id_value(user_id)});
  auto out = levels(ctx, ex_->ExtractDB(ctx), q);
  if (!out) return fail_wrap(out.error(), context("GetUsers", "Find"));
  return out;
}

// Returns one level per matching row, unsorted and without picking a winner; level_of takes the
// highest.
Result<std::vector<AccessRight>> Store::GroupLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                                    const std::vector<std::uint64_t>& group_ids) {
  if (group_ids.empty()) return std::vector<AccessRight>{};
  auto q = Query("groups_rights")
               .select("access_right")
               .where("entity_type = ? AND entity_id = ?", {type, id_value(id)})
               .where("group_id IN (?)", {values_of(group_ids)});
  auto out = levels(ctx, ex_->ExtractDB(ctx), q);
  if (!out) return fail_wrap(out.error(), context("GetGroups", "Find"));
  return out;
}

Result<std::vector<UserRow>> Store::UserRows(const Ctx& ctx, const ListParams& p) {
  // The "user_id" argument decides which column the Ids filter applies to.
  auto q = filtered(Query("users_rights").select("entity_type, entity_id, user_id, access_right"), p, "user_id", true);
  auto out = run_scan<UserRow>(ctx, ex_->ExtractDB(ctx), q, scan_user);
  if (!out) return fail_wrap(out.error(), context("ListUsers", "Find"));
  return out;
}

Result<std::vector<GroupRow>> Store::GroupRows(const Ctx& ctx, const ListParams& p) {
  auto q =
      filtered(Query("groups_rights").select("entity_type, entity_id, group_id, access_right"), p, "group_id", true);
  auto out = run_scan<GroupRow>(ctx, ex_->ExtractDB(ctx), q, scan_group);
  if (!out) return fail_wrap(out.error(), context("ListGroups", "Find"));
  return out;
}

Result<std::vector<OwnerRow>> Store::OwnerRows(const Ctx& ctx, const ListParams& p) {
  // The false switches the level filter off, because the query would otherwise name access_right
  // on a table read here without it.
  auto q = filtered(Query("owners").select("entity_type, entity_id, owner_id"), p, "owner_id", false);
  auto out = run_scan<OwnerRow>(ctx, ex_->ExtractDB(ctx), q, scan_owner);
  if (!out) return fail_wrap(out.error(), context("ListOwners", "Find"));
  return out;
}

// Fallback for a reader that has no combined query of its own: three reads, of which the first
// failure ends the call. Both lists are passed as present even when empty, so a caller without
// groups gets no group rows instead of everybody's.
Result<CallerRows> Reader::RowsOfCaller(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids,
                                        std::uint64_t user_id, const std::vector<std::uint64_t>& group_ids) {
  CallerRows out;
  // The caller as a list of one, used as the user filter and again as the owner filter.
  const std::vector<std::uint64_t> me{user_id};
  out.groups = KV_TRY_WRAP(GroupRows(ctx, {.EntityType = type, .EntityIds = ids, .Ids = group_ids}), "ListGroups");
  out.own = KV_TRY_WRAP(UserRows(ctx, {.EntityType = type, .EntityIds = ids, .Ids = me}), "ListUsers");
  out.owned = KV_TRY_WRAP(OwnerRows(ctx, {.EntityType = type, .EntityIds = ids, .Ids = me}), "ListOwners");
  return out;
}

// Replaces the three reads of the default with one UNION ALL and sorts the rows back into their
// lists by kind. UNION ALL keeps equal rows, so two groups with the same level on an entity yield
// two entries. Result columns are named by the first SELECT, which is why only that one has the
// alias "kind".
Result<CallerRows> Store::RowsOfCaller(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids,
                                       std::uint64_t user_id, const std::vector<std::uint64_t>& group_ids) {
  CallerRows out;
  // Without entities no part could match, so the statement is saved. An empty group list doesn't
  // stop here, as own and owner rows may still exist.
  if (ids.empty()) return out;
  // kind 0: a group's row, 1: the own row, 2: an owner row (an empty id array matches no row).
  static constexpr const char* kSql =
      "SELECT 0 AS kind, entity_id, access_right FROM groups_rights WHERE entity_type = ? AND entity_id = "
      "ANY(?::bigint[]) AND group_id = ANY(?::bigint[]) "
      "UNION ALL SELECT 1, entity_id, access_right FROM users_rights WHERE entity_type = ? AND entity_id = "
      "ANY(?::bigint[]) AND user_id = ? "
      "UNION ALL SELECT 2, entity_id, NULL FROM owners WHERE entity_type = ? AND entity_id = ANY(?::bigint[]) AND "
      "owner_id = ?";
  // Built once and bound three times, once for each part of the union. The nine values below must
  // follow the order of the placeholders in kSql.
  const std::string entities = id_array(ids);
  const Value user = id_value(user_id);
  auto rs = ex_->ExtractDB(ctx).query(
      ctx, kSql,
      {Value(type), entities, id_array(group_ids), Value(type), entities, user, Value(type), entities, user});
  if (!rs) return fail_wrap(rs.error(), context("ListCallerRows", "Find"));
  for (const auto& r : rs->rows) {
    auto kind = r.get<std::int64_t>("kind");
    auto entity = uint_col(r, "entity_id");
    auto level = level_col(r, "access_right");
    // All three columns are checked before one is used, and the first failed one supplies the
    // error. The NULL level of an owner row is no failure, since level_col reads it as 0.
    if (!kind || !entity || !level) {
      const auto& e = !kind ? kind.error() : !entity ? entity.error() : level.error();
      return fail_wrap(e, context("ListCallerRows", "Scan"));
    }
    // GroupId stays 0 because the statement doesn't select it; code that needs to know which group
    // granted a level has to use GroupRows. User and owner ids are filled from the argument, as
    // the WHERE clauses already fixed them.
    if (*kind == 0)
      out.groups.push_back({.EntityType = type, .EntityId = *entity, .GroupId = 0, .AccessRight = *level});
    else if (*kind == 1)
      out.own.push_back({.EntityType = type, .EntityId = *entity, .UserId = user_id, .AccessRight = *level});
    else out.owned.push_back({.EntityType = type, .EntityId = *entity, .OwnerId = user_id});
  }
  return out;
}

// Passes false for the level conditions, so neither RightsIn nor AtLeast reaches the owners query.
Result<std::vector<OwnerRow>> Store::MultipleOwners(const Ctx& ctx, const std::vector<MultipleParams>& groups) {
  auto q = any_of(Query("owners").select("entity_type, entity_id, owner_id"), groups, "owner_id", false);
  auto out = run_scan<OwnerRow>(ctx, ex_->ExtractDB(ctx), q, scan_owner);
  if (!out) return fail_wrap(out.error(), context("GetMultipleOwners", "Find"));
  return out;
}

// Level conditions are on here, so a group may combine RightsIn and AtLeast; a row must then meet
// both.
Result<std::vector<UserRow>> Store::MultipleUsers(const Ctx& ctx, const std::vector<MultipleParams>& groups) {
  auto q =
      any_of(Query("users_rights").select("entity_type, entity_id, user_id, access_right"), groups, "user_id", true);
  auto out = run_scan<UserRow>(ctx, ex_->ExtractDB(ctx), q, scan_user);
  if (!out) return fail_wrap(out.error(), context("GetMultipleUsers", "Find"));
  return out;
}

// Works like MultipleUsers, with the Ids of each group matched against group_id.
Result<std::vector<GroupRow>> Store::MultipleGroups(const Ctx& ctx, const std::vector<MultipleParams>& groups) {
  auto q =
      any_of(Query("groups_rights").select("entity_type, entity_id, group_id, access_right"), groups, "group_id", true);
  auto out = run_scan<GroupRow>(ctx, ex_->ExtractDB(ctx), q, scan_group);
  if (!out) return fail_wrap(out.error(), context("GetMultipleGroups", "Find"));
  return out;
}

}  // namespace tools::access_rights
