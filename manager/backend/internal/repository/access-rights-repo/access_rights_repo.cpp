#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"

#include <fmt/format.h>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::access_rights_repo {

namespace se = ::tools::server_errors;
using ::db_connector::Query;
using ::tools::db::Params;
using ::tools::db::Row;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

namespace {

constexpr const char* kUserColumns =
    "u.id, u.create_date, u.update_date, u.auth_method, u.username, u.first_name, u.middle_name, u.last_name,"
    " u.email, u.comment, u.image_path, u.role_id, u.super_user, u.is_deleted";
constexpr const char* kGroupColumns = "g.id, g.create_date, g.update_date, g.name, g.comment, g.owner_id";

Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

template <class T>
std::vector<Value> values_of(const std::vector<T>& ids) {
  std::vector<Value> out;
  out.reserve(ids.size());
  for (auto id : ids) out.emplace_back(static_cast<std::int64_t>(id));
  return out;
}

Result<std::uint64_t> uint_col(const Row& r, const char* col) {
  return static_cast<std::uint64_t>(KV_TRY(r.get<std::int64_t>(col)));
}
// A null level reads as 0 (none).
Result<AccessRight> level_col(const Row& r, const char* col) {
  return KV_TRY(r.get_opt<std::int64_t>(col)).value_or(kAccessNone);
}

Result<::tools::db::QueryResult> run(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& h,
                                     const Query& q) {
  auto sql = q.to_sql(::tools::db::Dialect::Postgres);
  return h.query(ctx, sql.text, sql.params);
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

Result<Owners> scan_owner(const Row& r) {
  Owners o;
  o.EntityType = KV_TRY(r.get<std::string>("entity_type"));
  o.EntityId = KV_TRY(uint_col(r, "entity_id"));
  o.OwnerId = KV_TRY(uint_col(r, "owner_id"));
  return o;
}

template <class T, class F>
Result<std::vector<T>> scan_all(const ::tools::db::QueryResult& rs, F scan) {
  std::vector<T> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(scan(row)));
  return out;
}

Result<std::vector<AccessRight>> levels(const ::tools::db::QueryResult& rs) {
  std::vector<AccessRight> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(level_col(row, "access_right")));
  return out;
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Status CreateGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                      const std::vector<GroupsRights>& rows) override {
    if (rows.empty()) return {};
    std::string sql = "INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right) VALUES ";
    Params p;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
      p.insert(p.end(), {Value(type), id_value(entity_id), id_value(rows[i].GroupId), Value(rows[i].AccessRight)});
    }
    if (auto r = ex_->ExtractDB(ctx).exec(ctx, sql, p); !r) {
      return fail_wrap(r.error(), "access_rights_repo accRightsRepo CreateGroups Create failed");
    }
    return {};
  }

  Status CreateOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id, std::uint64_t owner_id) override {
    auto r = ex_->ExtractDB(ctx).exec(ctx, "INSERT INTO owners (entity_type, entity_id, owner_id) VALUES (?, ?, ?)",
                                      {type, id_value(entity_id), id_value(owner_id)});
    if (!r) return fail_wrap(r.error(), "access_rights_repo accRightsRepo CreateOwner Create failed");
    return {};
  }

  Status CreateUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                     const std::vector<UsersRights>& rows) override {
    if (rows.empty()) return {};
    std::string sql = "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ";
    Params p;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
      p.insert(p.end(), {Value(type), id_value(entity_id), id_value(rows[i].UserId), Value(rows[i].AccessRight)});
    }
    if (auto r = ex_->ExtractDB(ctx).exec(ctx, sql, p); !r) {
      return fail_wrap(r.error(), "access_rights_repo accRightsRepo CreateUsers Create failed");
    }
    return {};
  }

  Status DeleteGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    return remove(ctx, "groups_rights", type, entity_id, "access_rights_repo accRightsRepo DeleteGroups Delete failed");
  }
  Status DeleteOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    return remove(ctx, "owners", type, entity_id, "access_rights_repo accRightsRepo DeleteOwner Delete failed");
  }
  Status DeleteUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    return remove(ctx, "users_rights", type, entity_id, "access_rights_repo accRightsRepo DeleteUsers Delete failed");
  }

  Result<std::vector<std::uint64_t>> GetAllUsersWithAccess(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                           AccessRight level) override {
    const char* context = "access_rights_repo accRightsRepo GetAllUsersWithAccess Scan failed";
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
    if (group_ids.empty()) return std::vector<AccessRight>{};
    auto q = Query("groups_rights")
                 .select("access_right")
                 .where("entity_type = ? AND entity_id = ?", {type, id_value(entity_id)})
                 .where("group_id IN (?)", {values_of(group_ids)});
    auto rs = run(ctx, ex_->ExtractDB(ctx), q);
    if (!rs) return fail_wrap(rs.error(), "access_rights_repo accRightsRepo GetGroupsRights Pluck failed");
    auto out = levels(*rs);
    if (!out) return fail_wrap(out.error(), "access_rights_repo accRightsRepo GetGroupsRights Pluck failed");
    return out;
  }

  Result<Owners> GetOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) override {
    const char* context = "access_rights_repo accRightsRepo GetOwner First failed";
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "SELECT entity_type, entity_id, owner_id FROM owners WHERE entity_type = ? AND entity_id = ?"
        " ORDER BY owner_id LIMIT 1",
        {type, id_value(entity_id)});
    if (!rs) return fail_wrap(rs.error(), context);
    if (rs->rows.empty()) return fail_wrap(se::NotFound("owner rights not found").error(), context);
    auto o = scan_owner(rs->rows.front());
    if (!o) return fail_wrap(o.error(), context);
    return o;
  }

  Result<std::vector<AccessRight>> GetUserRights(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                 std::uint64_t user_id) override {
    const char* context = "access_rights_repo accRightsRepo GetUserRights Pluck failed";
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, "SELECT access_right FROM users_rights WHERE entity_type = ? AND entity_id = ? AND user_id = ?",
        {type, id_value(entity_id), id_value(user_id)});
    if (!rs) return fail_wrap(rs.error(), context);
    auto out = levels(*rs);
    if (!out) return fail_wrap(out.error(), context);
    return out;
  }

  Result<std::vector<UsersRights>> GetUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                            bool load_users) override {
    const char* context = "access_rights_repo GetUsers Find failed";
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
    auto q =
        filtered(Query("groups_rights").select("entity_type, entity_id, group_id, access_right"), p, "group_id", true);
    auto rs = run(ctx, ex_->ExtractDB(ctx), q);
    if (!rs) return fail_wrap(rs.error(), "access_rights_repo accRightsRepo ListGroups Find failed");
    auto out = scan_all<GroupsRights>(*rs, scan_groups_rights);
    if (!out) return fail_wrap(out.error(), "access_rights_repo accRightsRepo ListGroups Find failed");
    return out;
  }

  Result<std::vector<Owners>> ListOwners(const Ctx& ctx, const ListParams& p) override {
    auto q = filtered(Query("owners").select("entity_type, entity_id, owner_id"), p, "owner_id", false);
    auto rs = run(ctx, ex_->ExtractDB(ctx), q);
    if (!rs) return fail_wrap(rs.error(), "access_rights_repo accRightsRepo ListOwners Find failed");
    auto out = scan_all<Owners>(*rs, scan_owner);
    if (!out) return fail_wrap(out.error(), "access_rights_repo accRightsRepo ListOwners Find failed");
    return out;
  }

  Result<std::vector<UsersRights>> ListUsers(const Ctx& ctx, const ListParams& p) override {
    auto q =
        filtered(Query("users_rights").select("entity_type, entity_id, user_id, access_right"), p, "user_id", true);
    auto rs = run(ctx, ex_->ExtractDB(ctx), q);
    if (!rs) return fail_wrap(rs.error(), "access_rights_repo accRightsRepo ListUsers Find failed");
    auto out = scan_all<UsersRights>(*rs, scan_users_rights);
    if (!out) return fail_wrap(out.error(), "access_rights_repo accRightsRepo ListUsers Find failed");
    return out;
  }

 private:
  Status remove(const Ctx& ctx, const char* table, const Entity& type, std::uint64_t entity_id, const char* context) {
    auto r = ex_->ExtractDB(ctx).exec(ctx, fmt::format("DELETE FROM {} WHERE entity_type = ? AND entity_id = ?", table),
                                      {type, id_value(entity_id)});
    if (!r) return fail_wrap(r.error(), context);
    return {};
  }

  // An empty list expands to NULL, so "x IN (NULL)" matches no row.
  static Query filtered(Query q, const ListParams& p, const char* id_column, bool with_rights) {
    if (p.Ids) q = q.where(fmt::format("{} IN (?)", id_column), {values_of(*p.Ids)});
    if (p.EntityIds) q = q.where("entity_id IN (?)", {values_of(*p.EntityIds)});
    if (with_rights && p.RightsIn) q = q.where("COALESCE(access_right, 0) IN (?)", {values_of(*p.RightsIn)});
    return q.where("entity_type = ?", {p.EntityType});
  }

  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewAccRightsRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::access_rights_repo
