/*
 * Stores user accounts, their group memberships and their API token digests in PostgreSQL, and
 * answers the look-ups and paged listings over them. A method asks the extractor for a database
 * handle under the caller's context, runs SQL with bound parameters, and turns rows into models
 * through the scan helpers. Database failures come back wrapped with a text naming the method that
 * failed, while unique violations on create and update become field-level validation errors. The
 * repository object holds nothing but the extractor, so no state passes between calls except
 * through the database. Memberships are only added by create and update; taking them away is a
 * separate call.
 */
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "manager/backend/internal/helpers/password.hpp"
#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::repository::users_repo {

namespace se = ::tools::server_errors;
using ::tools::db::Params;
using ::tools::db::Row;
using ::tools::db::Value;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

// The statement must have one placeholder, for the id, and must return columns called "id" and
// "name"; callers alias other columns to fit. No matching rows gives an empty list, not an error.
Result<std::vector<EntityInfo>> QueryEntityInfo(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& handle,
                                                std::string_view sql, std::uint64_t id, const char* context) {
  auto rs = handle.query(ctx, sql, {static_cast<std::int64_t>(id)});
  if (!rs) return fail_wrap(rs.error(), context);
  std::vector<EntityInfo> out;
  out.reserve(rs->size());
  for (const auto& row : rs->rows) {
    auto rid = row.get<std::int64_t>("id");
    auto name = row.get_opt<std::string>("name");
    if (!rid) return fail_wrap(rid.error(), context);
    if (!name) return fail_wrap(name.error(), context);
    // A NULL name becomes an empty string, so the entity is still listed.
    out.push_back({static_cast<std::uint64_t>(*rid), name->value_or("")});
  }
  return out;
}

// The columns List may sort by. A column name cannot be a bound parameter, so these strings go
// into the SQL text as they are: an entry added here must be a real column of view_alive_user. The
// token and password_hash columns are not offered.
const std::vector<std::string>& OrderColumns() {
  static const std::vector<std::string> cols = {"id",          "create_date", "update_date", "username", "first_name",
                                                "middle_name", "last_name",   "email",       "comment",  "image_path",
                                                "role_id",     "super_user",  "auth_method"};
  return cols;
}

// Builds the lower-cased text that List matches its Search filter against. The separator between
// the parts keeps a search from matching across two fields: with user name "Ann" and last name
// "Lee" the text begins "ann", separator, "lee", so "nnle" finds nothing. A missing email leaves
// the last part empty, and the separators stay.
std::string ConcatenateSearchField(const models::Users& u) {
  const char sep = '\x7f';
  std::string s = u.Username + sep + u.LastName + sep + u.FirstName + sep + u.MiddleName + sep + u.Email.value_or("");
  return db_connector::to_lower(s);
}

// Turns a unique violation on the email or user name index into a validation error for that field,
// with the database error kept as its cause. Other errors, including violations of other
// constraints, pass through unchanged. The comparison is by index name, so renaming an index in
// the schema means renaming it here too.
Error CheckConstraint(const Error& e) {
  const auto* dbe = e.find<::tools::db::DbError>();
  if (!dbe || !dbe->unique_violation()) return e;
  if (dbe->constraint == "ui_user_email") {
    auto v = se::ValidationError({{"email", se::ValidationErrorField{"email", "exists", ""}}}, e);
    v.Message = "email already exist";
    return v.error();
  }
  // The user name index is reported under the field "name", not "username".
  if (dbe->constraint == "ui_user_username") {
    auto v = se::ValidationError({{"name", se::ValidationErrorField{"name", "exists", ""}}}, e);
    v.Message = "already exists";
    return v.error();
  }
  return e;
}

std::string ApiTokenDigest(std::string_view token) { return ::manager::internal::helpers::Sha256Hex(token); }

std::string NewApiToken() {
  uuid_t u;
  uuid_generate_random(u);
  // A UUID in text form has 36 characters; the 37th byte is for the terminating zero that
  // uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// Counts in app_users itself, whereas AlreadyExists counts in view_alive_user, so the two answers
// can differ for the same name.
Result<bool> AnyUserNamed(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& handle,
                          const std::string& name) {
  auto row = handle.query_row(ctx, "SELECT count(*) AS n FROM app_users WHERE username = ?", {name});
  if (!row) return std::unexpected(row.error());
  return KV_TRY(row->get<std::int64_t>("n")) > 0;
}

namespace {

// The select list shared by the user queries. scan_user reads columns by name, so the order is
// free, but a column it reads must stay in this list.
constexpr const char* kColumns =
    "id, create_date, update_date, auth_method, username, first_name, middle_name, last_name, email, comment, "
    "image_path, role_id, token, password_hash, search, super_user, is_deleted";

// Reads a text column with NULL as an empty string. Use it only where the two mean the same to the
// caller; scan_user reads email as an optional because there they do not.
Result<std::string> text(const Row& r, const char* col) {
  auto v = r.get_opt<std::string>(col);
  if (!v) return std::unexpected(v.error());
  return v->value_or("");
}

// Groups are not filled here; GetByIdWithGroups adds them with a second query.
Result<models::Users> scan_user(const Row& r) {
  models::Users u;
  KV_CHECK(u.Base.scan_base(r));
  u.AuthMethod = KV_TRY(text(r, "auth_method"));
  u.Username = KV_TRY(text(r, "username"));
  u.FirstName = KV_TRY(text(r, "first_name"));
  u.MiddleName = KV_TRY(text(r, "middle_name"));
  u.LastName = KV_TRY(text(r, "last_name"));
  u.Email = KV_TRY(r.get_opt<std::string>("email"));
  u.Comment = KV_TRY(text(r, "comment"));
  u.ImagePath = KV_TRY(text(r, "image_path"));
  // A NULL role leaves RoleId unset, the counterpart of opt_role on the way in.
  if (auto role = KV_TRY(r.get_opt<std::int64_t>("role_id"))) u.RoleId = static_cast<std::uint64_t>(*role);
  u.Token = KV_TRY(text(r, "token"));
  u.PasswordHash = KV_TRY(text(r, "password_hash"));
  u.Search = KV_TRY(text(r, "search"));
  u.SuperUser = KV_TRY(r.get_opt<bool>("super_user")).value_or(false);
  u.IsDeleted = KV_TRY(r.get_opt<bool>("is_deleted")).value_or(false);
  return u;
}

// One unreadable row fails the whole list, so a caller never gets a partial result.
Result<std::vector<models::Users>> scan_users(const ::tools::db::QueryResult& rs) {
  std::vector<models::Users> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(scan_user(row)));
  return out;
}

Result<models::Group> scan_group(const Row& row) {
  models::Group g;
  KV_CHECK(g.Base.scan_base(row));
  g.Name = KV_TRY(text(row, "name"));
  g.Comment = KV_TRY(text(row, "comment"));
  if (auto o = KV_TRY(row.get_opt<std::int64_t>("owner_id"))) g.OwnerId = static_cast<std::uint64_t>(*o);
  g.Search = KV_TRY(text(row, "search"));
  return g;
}

// An absent role is written as NULL rather than as 0, so it does not look like a role with that
// id.
Value opt_role(const std::optional<std::uint64_t>& r) {
  if (!r) return Value(nullptr);
  return Value(static_cast<std::int64_t>(*r));
}

// Gives the inside of an IN list: 3 yields "?, ?, ?". For 0 the text is empty and "IN ()" is not
// valid PostgreSQL, which is why the callers return early on an empty id list.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Adds the user to the groups in u.Groups. A membership that already exists is skipped by ON
// CONFLICT, so repeating a call or a group does no harm. Memberships absent from u.Groups are left
// in place; ClearGroups removes them. u.Base.Id must be set beforehand: Create takes it from the
// inserted row, Update from its argument.
Status add_memberships(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& h, const models::Users& u) {
  for (const auto& g : u.Groups) {
    KV_CHECK(h.exec(ctx, "INSERT INTO group_users (group_id, users_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                    {static_cast<std::int64_t>(g.Base.Id), static_cast<std::int64_t>(u.Base.Id)}));
  }
  return {};
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Status Create(const Ctx& ctx, models::Users& u) override {
    auto h = ex_->ExtractDB(ctx);
    auto email = u.email_for_db();
    // The insert and the memberships share one connection: the lambda wraps the connection it was
    // given instead of asking the extractor for another.
    Status s = h.with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      // RETURNING brings back the id and both dates set by the database. An empty token is stored
      // as NULL, and scan_user reads it back as an empty string.
      auto row = KV_TRY(c.query_row(
          ctx,
          "INSERT INTO view_alive_user (create_date, update_date, auth_method, username, first_name, middle_name,"
          " last_name, email, comment, image_path, role_id, token, password_hash, search, super_user, is_deleted)"
          " VALUES (now(), now(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, false) RETURNING id, create_date, update_date",
          {u.AuthMethod, u.Username, u.FirstName, u.MiddleName, u.LastName, Value(email), u.Comment, u.ImagePath,
           opt_role(u.RoleId), u.Token.empty() ? Value(nullptr) : Value(u.Token), u.PasswordHash, u.Search,
           u.SuperUser}));
      // Must come before the memberships, which need the new id; it also leaves the id and dates
      // in the caller's object.
      KV_CHECK(u.Base.scan_base(row));
      return add_memberships(ctx, ::db_connector::tx::DB::borrow(c), u);
    });
    // The constraint check has to see the error here, since callers expect a taken email or name
    // as a validation error on that field.
    if (!s) return std::unexpected(CheckConstraint(s.error()));
    return {};
  }

  // Overwrites the user's fields from u, apart from two cases: an empty PasswordHash keeps the
  // stored one, and the token is not touched, as UpdateToken handles it. Groups in u are added to
  // the existing ones, so a caller that wants to replace the set calls ClearGroups first.
  Status Update(const Ctx& ctx, std::uint64_t id, models::Users& u) override {
    u.Base.Id = id;
    auto h = ex_->ExtractDB(ctx);
    Status s = h.with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      // The password hash is bound twice, once for the empty test and once as the new value; the
      // parameter list must keep both in step with the placeholders.
      KV_CHECK(c.exec(ctx,
                      "UPDATE view_alive_user SET update_date = now(), auth_method = ?, username = ?, first_name = ?,"
                      " middle_name = ?, last_name = ?, email = ?, comment = ?, image_path = ?, role_id = ?,"
                      " password_hash = CASE WHEN ? = '' THEN password_hash ELSE ? END, search = ?, super_user = ?"
                      " WHERE id = ?",
                      {u.AuthMethod, u.Username, u.FirstName, u.MiddleName, u.LastName, Value(u.email_for_db()),
                       u.Comment, u.ImagePath, opt_role(u.RoleId), u.PasswordHash, u.PasswordHash, u.Search,
                       u.SuperUser, static_cast<std::int64_t>(id)}));
      return add_memberships(ctx, ::db_connector::tx::DB::borrow(c), u);
    });
    if (!s) return fail_wrap(CheckConstraint(s.error()), "users_repo userRepo Update Save failed");
    return {};
  }

  // Marks the users as deleted; the rows and their group_users entries remain.
  Status Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return {};
    Params p(ids.begin(), ids.end());
    auto n =
        ex_->ExtractDB(ctx).exec(ctx,
                                 "UPDATE view_alive_user SET is_deleted = true, update_date = now() WHERE id IN (" +
                                     placeholders(ids.size()) + ")",
                                 p);
    if (!n) return fail_wrap(n.error(), "users_repo userRepo Delete Update failed");
    return {};
  }

  // The hash is written exactly as passed; the empty-means-keep rule of Update does not apply
  // here.
  Status ChangePassword(const Ctx& ctx, std::uint64_t id, const std::string& hash) override {
    auto n =
        ex_->ExtractDB(ctx).exec(ctx, "UPDATE view_alive_user SET password_hash = ?, update_date = now() WHERE id = ?",
                                 {hash, static_cast<std::int64_t>(id)});
    if (!n) return fail_wrap(n.error(), "users_repo userRepo ChangePassword Update failed");
    return {};
  }

  Result<models::Users> GetById(const Ctx& ctx, std::uint64_t id) override {
    return first(ctx, id, "users_repo userRepo GetById First failed", "user not found");
  }

  Result<models::Users> GetByIdWithGroups(const Ctx& ctx, std::uint64_t id) override {
    auto u = first(ctx, id, "users_repo userRepo GetByIdWithGroups First failed", "");
    if (!u) return u;
    // The quotes around "group" are required, since GROUP is a reserved word in SQL. A user
    // without groups comes back with an empty list.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "SELECT g.id, g.create_date, g.update_date, g.name, g.comment, g.owner_id, g.search FROM \"group\" g"
        " JOIN group_users gu ON gu.group_id = g.id WHERE gu.users_id = ? ORDER BY g.id",
        {static_cast<std::int64_t>(id)});
    if (!rs) return fail_wrap(rs.error(), "users_repo userRepo GetByIdWithGroups First failed");
    for (const auto& row : rs->rows) {
      auto g = scan_group(row);
      if (!g) return fail_wrap(g.error(), "users_repo userRepo GetByIdWithGroups First failed");
      u->Groups.push_back(std::move(*g));
    }
    return u;
  }

  // The result is in id order, not in the order asked for, and can be shorter than the input:
  // unknown ids are left out and a repeated id gives one user. A null or empty list gives an empty
  // result without a query.
  Result<std::vector<models::Users>> GetByIds(const Ctx& ctx, const std::vector<std::uint64_t>* ids) override {
    if (!ids || ids->empty()) return std::vector<models::Users>{};
    Params p(ids->begin(), ids->end());
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT {} FROM view_alive_user WHERE id IN ({}) ORDER BY id", kColumns, placeholders(ids->size())),
        p);
    if (!rs) return fail_wrap(rs.error(), "users_repo userRepo GetByIds Find failed");
    auto out = scan_users(*rs);
    if (!out) return fail_wrap(out.error(), "users_repo userRepo GetByIds Find failed");
    return out;
  }

  // An unknown name is a normal answer, a default FoundUser, whereas GetById reports an unknown id
  // as an error. Should several rows share the name, the lowest id wins.
  Result<FoundUser> GetByName(const Ctx& ctx, const std::string& name) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {} FROM view_alive_user WHERE username = ? ORDER BY id LIMIT 1", kColumns), {name});
    if (!rs) return fail_wrap(rs.error(), "users_repo userRepo GetByName First failed");
    if (rs->empty()) return FoundUser{};
    auto u = scan_user(rs->rows[0]);
    if (!u) return fail_wrap(u.error(), "users_repo userRepo GetByName First failed");
    return FoundUser{true, std::move(*u)};
  }

  // Builds one filtered query and uses it twice: first to count the matches, then to read the
  // requested page. Filters are joined onto the same query, so a filter added before the count
  // applies to both.
  Result<Page> List(const Ctx& ctx, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                    const QueryParams& q) override {
    auto query = db_connector::Query("view_alive_user");
    // Adds a case-insensitive "contains" filter: "Ann" becomes the pattern "%ann%". The value is
    // escaped before the outer percent signs go on, so wildcards typed by the user are matched as
    // plain characters. An empty value adds no filter.
    auto like = [&](const char* col, const std::string& v) {
      if (v.empty()) return;
      query = query.where(fmt::format("LOWER({}) LIKE ? ESCAPE '\\'", col),
                          {"%" + db_connector::escape_like(db_connector::to_lower(v)) + "%"});
    };
    like("first_name", q.FirstName);
    like("last_name", q.LastName);
    like("middle_name", q.MiddleName);
    like("username", q.Username);
    like("email", q.Email);
    like("search", q.Search);
    // An absent list means no filter, but an empty one depends on the side: including nothing must
    // match nothing, hence the "false" condition, while excluding nothing leaves the query as it
    // was.
    auto in = [&](const std::optional<std::vector<std::uint64_t>>& ids, bool keep) {
      if (!ids) return;
      if (ids->empty()) {
        if (keep) query = query.where("false");
        return;
      }
      std::vector<::tools::db::Value> values;
      for (auto id : *ids) values.emplace_back(static_cast<std::int64_t>(id));
      // The whole list is passed as a single value for the one placeholder, unlike the
      // hand-written statements that use placeholders().
      query = query.where(keep ? "id IN (?)" : "id NOT IN (?)", {std::move(values)});
    };
    in(q.IncludeIds, true);
    in(q.ExcludeIds, false);
    // Role id 0 stands for "any role".
    if (q.RoleId != 0) query = query.where("role_id = ?", {static_cast<std::int64_t>(q.RoleId)});
    auto h = ex_->ExtractDB(ctx);
    auto counting = query.to_count_sql(::tools::db::Dialect::Postgres);
    auto count = h.query_row(ctx, counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), "users_repo userRepo List Count failed");
    Page page;
    auto n = count->get<std::int64_t>("count");
    if (!n) return fail_wrap(n.error(), "users_repo userRepo List Count failed");
    // The total is taken before limit and offset are applied, so it covers all pages.
    page.total = *n;

    // Only a listed column name reaches the statement; anything else orders by the creation time.
    std::string order = "create_date DESC";
    const auto& cols = OrderColumns();
    if (!q.OrderBy.empty() && std::find(cols.begin(), cols.end(), q.OrderBy) != cols.end()) {
      // Any direction other than "desc", in whatever case, sorts ascending, including an empty
      // one. OrderBy "username" with "DESC" gives "username DESC"; OrderBy "token" is not listed,
      // so the default order stays.
      std::string dir = db_connector::to_lower(q.OrderDirection) == "desc" ? " DESC" : " ASC";
      order = q.OrderBy + dir;
    }
    // The id as second sort key settles ties. Without it, users with equal sort values could
    // change places between two page requests and be shown twice or missed.
    auto paged = query.select(kColumns).order(order).order("id");
    if (limit) paged = paged.limit(*limit);
    if (offset) paged = paged.offset(*offset);
    auto sql = paged.to_sql(::tools::db::Dialect::Postgres);
    auto rs = h.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), "users_repo userRepo List Find failed");
    auto users = scan_users(*rs);
    if (!users) return fail_wrap(users.error(), "users_repo userRepo List Find failed");
    page.users = std::move(*users);
    return page;
  }

  Status ClearGroups(const Ctx& ctx, std::uint64_t id) override {
    auto n =
        ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM group_users WHERE users_id = ?", {static_cast<std::int64_t>(id)});
    if (!n) return fail_wrap(n.error(), "users_repo userRepo ClearGroups Clear failed");
    return {};
  }

  // The excluded id lets a user who is being edited keep their own name without it counting as
  // taken.
  Result<bool> AlreadyExists(const Ctx& ctx, const std::string& name, std::uint64_t exclude_id) override {
    return count(ctx, "SELECT count(*) AS n FROM view_alive_user WHERE username = ? AND id <> ?",
                 {name, static_cast<std::int64_t>(exclude_id)}, "users_repo userRepo AlreadyExists Count failed");
  }

  Result<bool> AlreadyExistsByEmail(const Ctx& ctx, const std::string& email) override {
    return count(ctx, "SELECT count(*) AS n FROM view_alive_user WHERE email = ?", {email},
                 "users_repo userRepo AlreadyExistsByEmail Count failed");
  }

  // Stores the digest passed in; hashing is left to the caller, for which ApiTokenDigest exists.
  Status UpdateToken(const Ctx& ctx, std::uint64_t id, const std::string& token_digest) override {
    auto n = ex_->ExtractDB(ctx).exec(ctx, "UPDATE view_alive_user SET token = ?, update_date = now() WHERE id = ?",
                                      {token_digest, static_cast<std::int64_t>(id)});
    if (!n) return fail_wrap(n.error(), "users_repo userRepo UpdateToken Update failed");
    // An update that matches no row is not a database error, so the row count is what reveals an
    // unknown id.
    if (*n == 0) return std::unexpected(se::NotFound("user not found").error());
    return {};
  }

  // Groups come back in id order and unknown ids are left out, so a caller that needs them all
  // must compare the result with its request.
  Result<std::vector<models::Group>> GetGroupsByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    std::vector<models::Group> out;
    if (ids.empty()) return out;
    Params p(ids.begin(), ids.end());
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "SELECT id, create_date, update_date, name, comment, owner_id, search FROM \"group\" WHERE id IN (" +
            placeholders(ids.size()) + ") ORDER BY id",
        p);
    if (!rs) return fail_wrap(rs.error(), "users_repo userRepo GetGroupsByIds Find failed");
    for (const auto& row : rs->rows) {
      auto g = scan_group(row);
      if (!g) return fail_wrap(g.error(), "users_repo userRepo GetGroupsByIds Find failed");
      out.push_back(std::move(*g));
    }
    return out;
  }

  // Reads app_users directly, as does GetByGroupId. The alias "name" is what QueryEntityInfo looks
  // up.
  Result<std::vector<EntityInfo>> GetByRoleId(const Ctx& ctx, std::uint64_t role_id) override {
    return QueryEntityInfo(ctx, ex_->ExtractDB(ctx), "SELECT id, username AS name FROM app_users WHERE role_id = ?",
                           role_id, "users_repo userRepo GetByRoleId Scan failed");
  }
  Result<std::vector<EntityInfo>> GetByGroupId(const Ctx& ctx, std::uint64_t group_id) override {
    return QueryEntityInfo(ctx, ex_->ExtractDB(ctx),
                           "SELECT app_users.id, app_users.username AS name FROM app_users"
                           " JOIN group_users ON group_users.users_id = app_users.id WHERE group_users.group_id = ?",
                           group_id, "users_repo userRepo GetByGroupId Scan failed");
  }

 private:
  // Shared look-up by id. A failed query or scan is wrapped with the caller's context text, while
  // an absent row becomes a not-found error carrying the missing text, so the two can be told
  // apart.
  Result<models::Users> first(const Ctx& ctx, std::uint64_t id, const char* context, const char* missing) {
    auto rs = ex_->ExtractDB(ctx).query(ctx, fmt::format("SELECT {} FROM view_alive_user WHERE id = ?", kColumns),
                                        {static_cast<std::int64_t>(id)});
    if (!rs) return fail_wrap(rs.error(), context);
    if (rs->empty()) return std::unexpected(se::NotFound(missing).error());
    auto u = scan_user(rs->rows[0]);
    if (!u) return fail_wrap(u.error(), context);
    return u;
  }

  // Runs a counting statement and tells whether it found anything. The statement must name its
  // count "n".
  Result<bool> count(const Ctx& ctx, std::string_view sql, const Params& p, const char* context) {
    auto row = ex_->ExtractDB(ctx).query_row(ctx, sql, p);
    if (!row) return fail_wrap(row.error(), context);
    auto n = row->get<std::int64_t>("n");
    if (!n) return fail_wrap(n.error(), context);
    return *n > 0;
  }

  // The handle is fetched anew in each operation from the context of that call; do not keep one in
  // the object, as it belongs to its caller's context.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewUsersRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::users_repo
