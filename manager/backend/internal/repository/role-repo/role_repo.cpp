/*
 * Reads and writes roles, their module access and right rows, and the link from users to a role.
 * Single roles come from the table role, pages from view_role, and user links are changed through
 * view_alive_user. Each call takes its handle from ctx, so several calls can share one
 * transaction; Create opens its own when there is none and it has extra rows to insert. Replacing
 * a role's access, rights or users takes a clear call and then an add call.
 */
#include "manager/backend/internal/repository/role-repo/role_repo.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::role_repo {

namespace se = ::tools::server_errors;
using ::tools::db::Params;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

// The columns List accepts for sorting, the same nine that kViewColumns selects. The list is built
// once, on first use, and the returned reference stays valid afterwards.
const std::vector<std::string>& ViewRoleColumns() {
  static const std::vector<std::string> cols = {"id",          "create_date", "update_date", "name",  "description",
                                                "role_preset", "owner_id",    "search",      "author"};
  return cols;
}

// "Admin" and "Full access" become "admin", the character \x7f and "full access". The separator
// keeps a search term from matching across the end of the name and the start of the description.
// Create and Save store role.Search as given and do not call this.
std::string RoleSearch(const std::string& name, const std::string& description) {
  return db_connector::to_lower(name) + '\x7f' + db_connector::to_lower(description);
}

namespace {

constexpr const char* kRoleColumns =
    "id, create_date, update_date, name, description, role_preset, owner_id, search, redirect_link";
constexpr const char* kViewColumns =
    "id, create_date, update_date, name, description, role_preset, owner_id, search, author";

// Identifiers are bound as signed 64-bit numbers, since PostgreSQL has no unsigned bigint; values
// up to 2^63-1 stay unchanged.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }
Value opt_id(const std::optional<std::uint64_t>& id) {
  return id ? Value(static_cast<std::int64_t>(*id)) : Value(nullptr);
}

// For 3 this gives "?, ?, ?". For 0 it gives an empty text, and "IN ()" is a syntax error in
// PostgreSQL, so the callers return early on an empty list.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// One statement carries all rows, so they are stored together or not at all. Two rows give "(?, ?,
// ?), (?, ?, ?)" and six parameters in the order of the column list. Every row gets the role_id
// argument.
Status insert_access(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& h, std::uint64_t role_id,
                     const std::vector<models::RoleModuleAccess>& rows) {
  if (rows.empty()) return {};
  std::string sql = "INSERT INTO role_module_access (role_id, disabled, module_name) VALUES ";
  Params p;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql += i ? ", (?, ?, ?)" : "(?, ?, ?)";
    p.insert(p.end(), {id_value(role_id), Value(rows[i].Disabled), Value(rows[i].ModuleName)});
  }
  auto n = h.exec(ctx, sql, p);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Built like insert_access, with four values per row; an unset ModuleAccess is stored as NULL.
Status insert_rights(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& h, std::uint64_t role_id,
                     const std::vector<models::RoleModuleRight>& rows) {
  if (rows.empty()) return {};
  std::string sql = "INSERT INTO role_module_right (role_id, right_code, module_access, module_name) VALUES ";
  Params p;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
    p.insert(p.end(),
             {id_value(role_id), Value(rows[i].RightCode),
              rows[i].ModuleAccess ? Value(*rows[i].ModuleAccess) : Value(nullptr), Value(rows[i].ModuleName)});
  }
  auto n = h.exec(ctx, sql, p);
  if (!n) return std::unexpected(n.error());
  return {};
}

template <class T>
Result<std::vector<T>> scan_all(const ::tools::db::QueryResult& rs) {
  std::vector<T> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(::db_connector::scan_row<T>(row)));
  return out;
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  // Adds to the rows already stored. To replace them, ClearRoleModuleAccess runs first, in the
  // same transaction if a failed insert must not leave the role without its rows.
  Status AddRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id,
                             const std::vector<models::RoleModuleAccess>& rows) override {
    if (auto s = insert_access(ctx, ex_->ExtractDB(ctx), role_id, rows); !s)
      return fail_wrap(s.error(), "role_repo roleRepo AddRoleModuleAccess Create failed");
    return {};
  }

  Status AddRoleModuleRights(const Ctx& ctx, std::uint64_t role_id,
                             const std::vector<models::RoleModuleRight>& rows) override {
    if (auto s = insert_rights(ctx, ex_->ExtractDB(ctx), role_id, rows); !s)
      return fail_wrap(s.error(), "role_repo roleRepo AddRoleModuleRights Create failed");
    return {};
  }

  // A user holds a single role_id, so a former role is replaced. The role is bound first because
  // its placeholder stands in SET: role 7 with users 3 and 5 binds 7, 3, 5. Identifiers the view
  // does not show are left alone.
  Status AddUserRole(const Ctx& ctx, std::uint64_t role_id, const std::vector<std::uint64_t>& user_ids) override {
    if (user_ids.empty()) return {};
    Params p{id_value(role_id)};
    for (auto id : user_ids) p.push_back(id_value(id));
    auto n = ex_->ExtractDB(ctx).exec(ctx,
                                      "UPDATE view_alive_user SET role_id = ?, update_date = now() WHERE id IN (" +
                                          placeholders(user_ids.size()) + ")",
                                      p);
    if (!n) return fail_wrap(n.error(), "role_repo roleRepo AddUserRole Updates failed");
    return {};
  }

  // The role's own row is left out of the look-up, so a role can be saved under the name it
  // already has.
  bool AlreadyExists(const Ctx& ctx, std::uint64_t role_id, const std::string& name) override {
    auto rs = ex_->ExtractDB(ctx).query(ctx, "SELECT 1 FROM role WHERE name = ? AND id <> ? LIMIT 1",
                                        {name, id_value(role_id)});
    return rs && !rs->empty();
  }

  Status ClearRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id) override {
    auto n = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM role_module_access WHERE role_id = ?", {id_value(role_id)});
    if (!n) return fail_wrap(n.error(), "role_repo roleRepo ClearRoleModuleAccess Delete failed");
    return {};
  }

  Status ClearRoleModuleRights(const Ctx& ctx, std::uint64_t role_id) override {
    auto n = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM role_module_right WHERE role_id = ?", {id_value(role_id)});
    if (!n) return fail_wrap(n.error(), "role_repo roleRepo ClearRoleModuleRights Delete failed");
    return {};
  }

  Status ClearRoleUsers(const Ctx& ctx, std::uint64_t role_id) override {
    auto n = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE view_alive_user SET role_id = NULL, update_date = now() WHERE role_id = ?", {id_value(role_id)});
    if (!n) return fail_wrap(n.error(), "role_repo roleRepo ClearRoleUsers Updates failed");
    return {};
  }

  Status Create(const Ctx& ctx, models::Role& role, const std::vector<models::RoleModuleRight>& rights,
                const std::vector<models::RoleModuleAccess>& access) override {
    auto h = ex_->ExtractDB(ctx);
    // The role and its rows go in together: in the caller's transaction, else in one of their own.
    const bool own_tx = !h.is_transaction() && (!access.empty() || !rights.empty());
    // Everything has to run on one connection, since BEGIN and COMMIT apply only to the connection
    // they are sent on.
    Status s = h.with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      auto one = ::db_connector::tx::DB::borrow(c);
      // In a caller's transaction the commit is the caller's task. A role without extra rows is a
      // single INSERT, which is atomic by itself.
      if (!own_tx) return insert_all(ctx, one, role, rights, access);
      KV_CHECK(one.exec(ctx, "BEGIN"));
      auto st = insert_all(ctx, one, role, rights, access);
      if (st) {
        if (auto done = one.exec(ctx, "COMMIT"); !done) st = std::unexpected(done.error());
      }
      // The outcome of ROLLBACK is dropped, so the caller gets the error that led to it, be it
      // from an insert or from COMMIT.
      if (!st) (void)one.exec(ctx, "ROLLBACK");
      return st;
    });
    if (!s) return fail_wrap(s.error(), "role_repo roleRepo Create Create failed");
    return {};
  }

  // The role goes in first: the access and right rows need its generated identifier, which
  // RETURNING hands to role.Base.
  static Status insert_all(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& one, models::Role& role,
                           const std::vector<models::RoleModuleRight>& rights,
                           const std::vector<models::RoleModuleAccess>& access) {
    {
      auto row = KV_TRY(one.query_row(
          ctx,
          "INSERT INTO role (create_date, update_date, name, description, role_preset, owner_id, search,"
          " redirect_link) VALUES (now(), now(), ?, ?, ?, ?, ?, ?) RETURNING id, create_date, update_date",
          {role.Name, role.Description, role.RolePreset, opt_id(role.OwnerId), role.Search, role.RedirectLink}));
      KV_CHECK(role.Base.scan_base(row));
    }
    KV_CHECK(insert_access(ctx, one, role.Base.Id, access));
    return insert_rights(ctx, one, role.Base.Id, rights);
  }

  // An unknown identifier is no error here but gives a default FoundRole, whereas GetRoleByName
  // answers NotFound for an unknown name.
  Result<FoundRole> GetRole(const Ctx& ctx, std::uint64_t role_id) override {
    auto rs = ex_->ExtractDB(ctx).query(ctx, fmt::format("SELECT {} FROM role WHERE id = ?", kRoleColumns),
                                        {id_value(role_id)});
    if (!rs) return fail_wrap(rs.error(), "RoleUseCase Get GetRole failed");
    if (rs->empty()) return FoundRole{};
    auto r = ::db_connector::scan_row<models::Role>(rs->rows[0]);
    if (!r) return fail_wrap(r.error(), "RoleUseCase Get GetRole failed");
    return FoundRole{std::move(*r), true};
  }

  Result<models::Role> GetRoleByName(const Ctx& ctx, const std::string& name) override {
    // The order makes the choice fixed if several rows share the name: the lowest identifier wins.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {} FROM role WHERE name = ? ORDER BY id LIMIT 1", kRoleColumns), {name});
    if (!rs) return fail_wrap(rs.error(), "role_repo roleRepo GetRoleByName First failed");
    if (rs->empty()) return std::unexpected(se::NotFound("role not found").error());
    auto r = ::db_connector::scan_row<models::Role>(rs->rows[0]);
    if (!r) return fail_wrap(r.error(), "role_repo roleRepo GetRoleByName First failed");
    return r;
  }

  Result<std::vector<models::RoleModuleAccess>> GetRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, "SELECT role_id, disabled, module_name FROM role_module_access WHERE role_id = ?", {id_value(role_id)});
    if (!rs) return fail_wrap(rs.error(), "role_repo roleRepo GetRoleModuleAccess Find failed");
    auto out = scan_all<models::RoleModuleAccess>(*rs);
    if (!out) return fail_wrap(out.error(), "role_repo roleRepo GetRoleModuleAccess Find failed");
    return out;
  }

  Result<std::vector<models::RoleModuleRight>> GetRoleModulesRights(const Ctx& ctx, std::uint64_t role_id) override {
    // ctid is a row's physical position in PostgreSQL, so the rights come back in storage order,
    // not sorted by code or module.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "SELECT role_id, right_code, module_access, module_name FROM role_module_right WHERE role_id = ?"
        " ORDER BY ctid",
        {id_value(role_id)});
    if (!rs) return fail_wrap(rs.error(), "role_repo roleRepo GetRoleModulesRights Find failed");
    auto out = scan_all<models::RoleModuleRight>(*rs);
    if (!out) return fail_wrap(out.error(), "role_repo roleRepo GetRoleModulesRights Find failed");
    return out;
  }

  // Overwrites the role's own columns only; access, rights and users have their own methods.
  // create_date is kept, and role.Base is refreshed from the stored row, including the new
  // update_date. An identifier without a row gives NotFound.
  Status Save(const Ctx& ctx, models::Role& role) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "UPDATE role SET update_date = now(), name = ?, description = ?, role_preset = ?, owner_id = ?, search = ?,"
        " redirect_link = ? WHERE id = ? RETURNING id, create_date, update_date",
        {role.Name, role.Description, role.RolePreset, opt_id(role.OwnerId), role.Search, role.RedirectLink,
         id_value(role.Base.Id)});
    if (!rs) return std::unexpected(rs.error());
    if (rs->empty()) return std::unexpected(se::NotFound("role not found").error());
    return role.Base.scan_base(rs->rows[0]);
  }

  // The result is sorted by identifier, not in the order asked for. Unknown identifiers are left
  // out and a repeated one gives a single row.
  Result<std::vector<models::Role>> GetRolesByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return std::vector<models::Role>{};
    Params p;
    for (auto id : ids) p.push_back(id_value(id));
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {} FROM role WHERE id IN ({}) ORDER BY id", kRoleColumns, placeholders(ids.size())),
        p);
    if (!rs) return std::unexpected(rs.error());
    return scan_all<models::Role>(*rs);
  }

  Status DeleteByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return {};
    Params p;
    for (auto id : ids) p.push_back(id_value(id));
    auto n = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM role WHERE id IN (" + placeholders(ids.size()) + ")", p);
    if (!n) return std::unexpected(n.error());
    return {};
  }

  Result<ListPage> List(const Ctx& ctx, const ListParams& q) override {
    auto query = db_connector::Query("view_role");
    // Pattern characters in the search are escaped before the outer wildcards are added, so they
    // match literally: "A_b" is bound as "%a\_b%". An empty search sets no filter.
    if (auto term = db_connector::escape_like(q.Search); !term.empty()) {
      query = query.where("LOWER(search) LIKE ? ESCAPE '\\'", {"%" + db_connector::to_lower(term) + "%"});
    }
    auto h = ex_->ExtractDB(ctx);
    auto counting = query.to_count_sql(::tools::db::Dialect::Postgres);
    auto count = h.query_row(ctx, counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), "role_use_case useCase List Count failed");
    ListPage page;
    page.total = KV_TRY(count->get<std::int64_t>("count"));
    std::string order = "create_date DESC";
    const auto& cols = ViewRoleColumns();
    // OrderBy goes into the statement as text, because a column name cannot be bound, so only a
    // listed column is taken and anything else keeps the newest-first order. With a listed column,
    // each direction other than "DESC", also an empty one, sorts ascending.
    if (!q.OrderBy.empty() && std::find(cols.begin(), cols.end(), q.OrderBy) != cols.end()) {
      order = q.OrderBy + (q.OrderDirection == "DESC" ? " DESC" : " ASC");
    }
    // The second order by id settles ties, so that rows sharing a sort value keep a fixed place
    // from page to page.
    auto sql = query.select(kViewColumns)
                   .order(order)
                   .order("id")
                   .limit(q.Limit)
                   .offset(q.Offset)
                   .to_sql(::tools::db::Dialect::Postgres);
    auto rs = h.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), "role_use_case useCase List Find failed");
    auto rows = scan_all<models::ViewRole>(*rs);
    if (!rows) return fail_wrap(rows.error(), "role_use_case useCase List Find failed");
    page.rows = std::move(*rows);
    return page;
  }

  // The lock lasts until the transaction ends; outside one it would be gone once the statement
  // finished, hence the refusal. The first key keeps role names apart from other uses of such
  // locks, and two names with the same hash merely wait for each other. It holds back only callers
  // that take it too.
  Status LockName(const Ctx& ctx, const std::string& name) override {
    auto h = ex_->ExtractDB(ctx);
    if (!h.is_transaction()) return ::tools::platform::fail("role_repo roleRepo LockName: no transaction");
    auto rs = h.query(ctx, "SELECT pg_advisory_xact_lock(hashtext('role'), hashtext(?))", {name});
    if (!rs) return fail_wrap(rs.error(), "role_repo roleRepo LockName failed");
    return {};
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewRoleRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::role_repo
