/*
 * Reads and writes who owns an entity and which users and groups hold rights on it. An entity is
 * named by its type and id together. Writes, level lookups and the List calls go to the shared
 * store and only have their rows converted here, while the holder search and the reads that can
 * load full users or groups run their own SQL. Both ways use the same extractor, which picks the
 * database handle from the context.
 */
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::access_rights_repo {

namespace se = ::tools::server_errors;
using ::tools::db::Row;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

namespace {

// password_hash, token and search are not selected, so users loaded with their rights come without
// them. The aliases u and g must match those in the queries below.
constexpr const char* kUserColumns =
    "u.id, u.create_date, u.update_date, u.auth_method, u.username, u.first_name, u.middle_name, u.last_name,"
    " u.email, u.comment, u.image_path, u.role_id, u.super_user, u.is_deleted";
constexpr const char* kGroupColumns = "g.id, g.create_date, g.update_date, g.name, g.comment, g.owner_id";

// Ids are unsigned in the models but bound as signed 64-bit values; uint_col casts back, so the
// round trip keeps all the bits.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

Result<std::uint64_t> uint_col(const Row& r, const char* col) {
  return static_cast<std::uint64_t>(KV_TRY(r.get<std::int64_t>(col)));
}
// A null level reads as 0 (none).
Result<AccessRight> level_col(const Row& r, const char* col) {
  // Only null is replaced; a failed read is still returned as an error.
  return KV_TRY(r.get_opt<std::int64_t>(col)).value_or(kAccessNone);
}

Result<UsersRights> scan_users_rights(const Row& r) {
  UsersRights u;
  u.EntityType = KV_TRY(r.get<std::string>("entity_type"));
  u.EntityId = KV_TRY(uint_col(r, "entity_id"));
  u.UserId = KV_TRY(uint_col(r, "user_id"));
  u.AccessRight = KV_TRY(level_col(r, "access_right"));
  return u;
}

Result<GroupsRights> scan_groups_rights(const Row& r) {
  GroupsRights g;
  g.EntityType = KV_TRY(r.get<std::string>("entity_type"));
  g.EntityId = KV_TRY(uint_col(r, "entity_id"));
  g.GroupId = KV_TRY(uint_col(r, "group_id"));
  g.AccessRight = KV_TRY(level_col(r, "access_right"));
  return g;
}

namespace tar = ::tools::access_rights;

// Adapts the shared rights store to the manager's Repository interface and its row types.
class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e)
      : ex_(::tools::di::NotNil(std::move(e))),
        store_(ex_, {.package = "access_rights_repo", .type = "accRightsRepo"}) {}

  Status CreateGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                      const std::vector<GroupsRights>& rows) override {
    // Only the group id and level of each row are passed on. The entity comes from the arguments,
    // so an EntityType or EntityId set in a row has no effect.
    std::vector<tar::GroupRow> plain;
    plain.reserve(rows.size());
    for (const auto& r : rows) plain.push_back({.GroupId = r.GroupId, .AccessRight = r.AccessRight});
    return store_.CreateGroups(ctx, type, entity_id, plain);
  }

  Status CreateOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id, std::uint64_t owner_id) override {
    return store_.CreateOwner(ctx, type, entity_id, owner_id);
  }

  Status CreateUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                     const std::vector<UsersRights>& rows) override {
    // As in CreateGroups, the entity fields inside the rows are ignored in favour of the
    // arguments.
    std::vector<tar::UserRow> plain;
    plain.reserve(rows.size());
    for (const auto& r : rows) plain.push_back({.UserId = r.UserId, .AccessRight = r.AccessRight});
    return store_.CreateUsers(ctx, type, entity_id, plain);
  }

  Status DeleteGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    // The store deletes for a list of entities; the braces pass a list of one. The owner and user
    // deletes below do the same.
    return store_.DeleteGroups(ctx, type, {entity_id});
  }
  Status DeleteOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    return store_.DeleteOwners(ctx, type, {entity_id});
  }
  Status DeleteUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    return store_.DeleteUsers(ctx, type, {entity_id});
  }

  // Collects the ids of the owner, of users with a direct right of at least the given level, and
  // of members of groups with such a right. The owner is included whatever the level. UNION
  // removes duplicates, so a user who is the owner and also in two matching groups appears once.
  // The order of the ids is not defined.
  Result<std::vector<std::uint64_t>> GetAllUsersWithAccess(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                           AccessRight level) override {
    const char* context = "access_rights_repo accRightsRepo GetAllUsersWithAccess Scan failed";
    // The eight values must follow the order of the question marks: type and id for the owner,
    // then type, id and level for users and again for groups. A null level counts as 0, so it
    // matches when the requested level is 0.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "SELECT user_id FROM ("
        "SELECT owner_id AS user_id FROM owners WHERE entity_type = ? AND entity_id = ?"
        " UNION SELECT user_id FROM users_rights WHERE entity_type = ? AND entity_id = ?"
        " AND COALESCE(access_right, 0) >= ?"
        " UNION SELECT gu.users_id AS user_id FROM group_users gu JOIN groups_rights gr ON gr.group_id = gu.group_id"
        " WHERE gr.entity_type = ? AND gr.entity_id = ? AND COALESCE(gr.access_right, 0) >= ?"
        ") AS holders",
        {type, id_value(entity_id), type, id_value(entity_id), level, type, id_value(entity_id), level});
    if (!rs) return fail_wrap(rs.error(), context);
    std::vector<std::uint64_t> out;
    out.reserve(rs->size());
    for (const auto& row : rs->rows) {
      auto id = uint_col(row, "user_id");
      if (!id) return fail_wrap(id.error(), context);
      out.push_back(*id);
    }
    return out;
  }

  Result<std::vector<GroupsRights>> GetGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                              bool load_groups) override {
    const char* context = "access_rights_repo accRightsRepo GetGroups Find failed";
    // The group table is joined only when the groups are asked for. The plain form reads
    // groups_rights alone, so it does not depend on the group row being present.
    std::string sql = "SELECT gr.entity_type, gr.entity_id, gr.group_id, gr.access_right";
    if (load_groups)
      sql += fmt::format(", {} FROM groups_rights gr JOIN \"group\" g ON g.id = gr.group_id", kGroupColumns);
    else sql += " FROM groups_rights gr";
    sql += " WHERE gr.entity_type = ? AND gr.entity_id = ?";
    auto rs = ex_->ExtractDB(ctx).query(ctx, sql, {type, id_value(entity_id)});
    if (!rs) return fail_wrap(rs.error(), context);
    std::vector<GroupsRights> out;
    out.reserve(rs->size());
    for (const auto& row : rs->rows) {
      auto g = scan_groups_rights(row);
      if (!g) return fail_wrap(g.error(), context);
      if (load_groups) {
        // The same joined row is scanned a second time for the group. This works because the
        // group's id, name and other columns do not share names with the rights columns.
        auto group = ::db_connector::scan_row<models::Group>(row);
        if (!group) return fail_wrap(group.error(), context);
        g->Group = std::move(*group);
      }
      out.push_back(std::move(*g));
    }
    return out;
  }

  Result<std::vector<AccessRight>> GetGroupsRights(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                   const std::vector<std::uint64_t>& group_ids) override {
    return store_.GroupLevels(ctx, type, entity_id, group_ids);
  }

  // The manager answers an entity without an owner row with 404.
  Result<Owners> GetOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    const char* context = "access_rights_repo accRightsRepo GetOwner First failed";
    auto owner = store_.OwnerOf(ctx, type, entity_id);
    // There are two levels to check: a failed lookup is returned as it is, and a successful lookup
    // with an empty optional means there is no owner row.
    if (!owner) return fail_wrap(owner.error(), context);
    if (!*owner) return fail_wrap(se::NotFound("owner rights not found").error(), context);
    return Owners{.EntityType = type, .EntityId = entity_id, .OwnerId = **owner};
  }

  Result<std::vector<AccessRight>> GetUserRights(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                 std::uint64_t user_id) override {
    return store_.UserLevels(ctx, type, entity_id, user_id);
  }

  Result<std::vector<UsersRights>> GetUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                            bool load_users) override {
    const char* context = "access_rights_repo GetUsers Find failed";
    // The join with view_alive_user is made even when load_users is false, so rights of users
    // missing from that view are left out in both cases. The flag decides only whether the joined
    // columns are turned into a User.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT ur.entity_type, ur.entity_id, ur.user_id, ur.access_right, {} FROM users_rights ur"
                    " JOIN view_alive_user u ON u.id = ur.user_id WHERE ur.entity_type = ? AND ur.entity_id = ?",
                    kUserColumns),
        {type, id_value(entity_id)});
    if (!rs) return fail_wrap(rs.error(), context);
    std::vector<UsersRights> out;
    out.reserve(rs->size());
    for (const auto& row : rs->rows) {
      auto u = scan_users_rights(row);
      if (!u) return fail_wrap(u.error(), context);
      if (load_users) {
        auto user = ::db_connector::scan_row<models::Users>(row);
        if (!user) return fail_wrap(user.error(), context);
        u->User = std::move(*user);
      }
      out.push_back(std::move(*u));
    }
    return out;
  }

  Result<std::vector<GroupsRights>> ListGroups(const Ctx& ctx, const ListParams& p) override {
    auto rows = KV_TRY(store_.GroupRows(ctx, p));
    std::vector<GroupsRights> out;
    out.reserve(rows.size());
    // The initialiser is positional: the empty optional is the Group, which this call never loads,
    // and the level comes last. A change in the field order of GroupsRights has to be followed
    // here.
    for (auto& r : rows) out.push_back({std::move(r.EntityType), r.EntityId, r.GroupId, std::nullopt, r.AccessRight});
    return out;
  }

  Result<std::vector<Owners>> ListOwners(const Ctx& ctx, const ListParams& p) override {
    auto rows = KV_TRY(store_.OwnerRows(ctx, p));
    std::vector<Owners> out;
    out.reserve(rows.size());
    // The owner's user record is left empty; only the id is known from these rows.
    for (auto& r : rows) out.push_back({std::move(r.EntityType), r.EntityId, r.OwnerId, std::nullopt});
    return out;
  }

  Result<std::vector<UsersRights>> ListUsers(const Ctx& ctx, const ListParams& p) override {
    auto rows = KV_TRY(store_.UserRows(ctx, p));
    std::vector<UsersRights> out;
    out.reserve(rows.size());
    // Here the empty optional is the User, so callers that need names have to use GetUsers with
    // load_users set.
    for (auto& r : rows) out.push_back({std::move(r.EntityType), r.EntityId, r.UserId, std::nullopt, r.AccessRight});
    return out;
  }

 private:
  // Must stay declared before store_: members are initialised in declaration order, and store_ is
  // built from ex_.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
  tar::Store store_;
};

}  // namespace

// The extractor must not be null, since the constructor passes it through NotNil before anything
// uses it.
std::shared_ptr<Repository> NewAccRightsRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::access_rights_repo
