/*
 * Stores and reads service records through a connection pool, one pooled statement at a time.
 * Reads and returning writes name the same column list, and their rows pass through scan, which
 * fills a Service and tolerates NULL in every column but id. The unexported Repo adds the SQL and
 * error texts, with find as the common path of the list queries. Upsert keeps one row per name and
 * renews update_date, which DeleteAsRead compares to notice a change since the row was read.
 */
#include "gateway/internal/repository/discovery_repo.hpp"

#include <fmt/format.h>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace gateway::internal::repository {

namespace db = tools::db;
using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;

// Exact, case-sensitive match against the fixed list; List relies on it because a column name
// cannot be bound as a parameter.
bool is_order_column(std::string_view name) {
  for (const char* c : kOrderColumns)
    if (name == c) return true;
  return false;
}

namespace {

// Used for SELECT and RETURNING alike, so scan finds every column it asks for. A new column has to
// be added here, in scan and in both halves of the Upsert statement.
constexpr const char* kColumns =
    "id, create_date, update_date, version, display_name, front_url, back_url, name, type, status, "
    "log_file_request_path, role_model";

db_connector::Query services() { return db_connector::Query("service").select(kColumns); }

// A missing column, NULL and a value without a text form all become "".
std::string text_of(const db::Row& r, std::string_view col) {
  const db::Value* v = r.find(col);
  if (!v || v->is_null()) return {};
  auto t = v->as_text();
  return t ? *t : std::string();
}

// id is the one plain column whose failed read fails the row; a bad date or role model does so as
// well.
Result<Service> scan(const db::Row& r) {
  Service s;
  auto id = r.get<std::uint64_t>("id");
  if (!id) return std::unexpected(id.error());
  s.Id = *id;
  // Pairs each column with the field it fills. NULL leaves the field at its zero time, which
  // time_json turns into null.
  for (auto [col, out] : {std::pair{"create_date", &s.CreateDate}, std::pair{"update_date", &s.UpdateDate}}) {
    const db::Value* v = r.find(col);
    if (v && !v->is_null()) {
      auto st = out->from_db(*v);
      if (!st) return std::unexpected(st.error());
    }
  }
  s.Version = text_of(r, "version");
  s.DisplayName = text_of(r, "display_name");
  s.FrontURL = text_of(r, "front_url");
  s.BackURL = text_of(r, "back_url");
  s.Name = text_of(r, "name");
  // The first test covers a failed read, the second a NULL; in both cases the field keeps its
  // default, 0 here and false for status.
  if (auto t = r.get_opt<std::int64_t>("type"); t && *t) s.Type = **t;
  if (auto b = r.get_opt<bool>("status"); b && *b) s.Status = **b;
  s.LogFileRequestPath = text_of(r, "log_file_request_path");
  const db::Value* rm = r.find("role_model");
  auto model = models::RoleModel::Scan(rm ? *rm : db::Value());
  if (!model) return std::unexpected(model.error());
  s.RoleModel_ = std::move(*model);
  return s;
}

// One unreadable row fails the whole list rather than being left out.
Result<std::vector<Service>> scan_all(const db::QueryResult& rs) {
  std::vector<Service> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    auto s = scan(row);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

class Repo final : public Interface {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool) : pool_(tools::di::NotNil(std::move(pool))) {}

  Result<Service> Delete(const UserContext& uc, std::uint64_t id) override {
    auto rs = pool_->query(uc.ctx(), fmt::format("DELETE FROM service WHERE id = ? RETURNING {}", kColumns),
                           {db::Value(static_cast<std::int64_t>(id))});
    if (!rs) return fail_wrap(rs.error(), fmt::format("discovery_repo repo Delete id {} failed", id));
    // No such id is not an error: the caller gets a default Service, recognizable by Id 0, as
    // BIGSERIAL numbering starts at 1.
    if (rs->rows.empty()) return Service{};
    auto s = scan(rs->rows.front());
    if (!s) return fail_wrap(s.error(), fmt::format("discovery_repo repo Delete id {} failed", id));
    return s;
  }

  // Deletes the row only if it is unchanged since s was read. If s carries 10:00 and the service
  // registered again at 10:05, update_date no longer matches, nothing is deleted and the result is
  // false. s must therefore hold the UpdateDate from the database; false also covers a row that is
  // already gone.
  Result<bool> DeleteAsRead(const UserContext& uc, const Service& s) override {
    auto when = s.UpdateDate.time_point();
    if (!when) return fail_wrap(when.error(), fmt::format("discovery_repo repo DeleteAsRead id {} failed", s.Id));
    auto n = pool_->exec(uc.ctx(), "DELETE FROM service WHERE id = ? AND update_date = ?",
                         {db::Value(static_cast<std::int64_t>(s.Id)), db::Value(*when)});
    if (!n) return fail_wrap(n.error(), fmt::format("discovery_repo repo DeleteAsRead id {} failed", s.Id));
    return *n > 0;
  }

  // Returns an empty Service whether or not a row matched, so the result says only that the
  // statement ran.
  Result<Service> DeleteByName(const UserContext& uc, const std::string& name) override {
    auto n = pool_->exec(uc.ctx(), "DELETE FROM service WHERE name = ?", {name});
    if (!n) return fail_wrap(n.error(), fmt::format("discovery_repo repo DeleteByName Delete {} failed", name));
    return Service{};
  }

  Result<std::vector<Service>> GetAll(const UserContext& uc) override {
    return find(uc, fmt::format("SELECT {} FROM service", kColumns), {}, "discovery_repo repo GetAll Find failed");
  }

  Result<std::vector<Service>> GetAllWithFront(const UserContext& uc) override {
    // The comparison with '' also leaves out NULL, since NULL <> '' is not true in SQL.
    return find(uc, fmt::format("SELECT {} FROM service WHERE front_url <> '' ORDER BY type ASC", kColumns), {},
                "discovery_repo repo GetAllWithFront Find failed");
  }

  Result<std::vector<Service>> GetAllWithLogs(const UserContext& uc) override {
    return find(uc, fmt::format("SELECT {} FROM service WHERE log_file_request_path <> '' ORDER BY type ASC", kColumns),
                {}, "discovery_repo repo GetAllWithLogs Find failed");
  }

  Result<Service> GetByName(const UserContext& uc, const std::string& name) override {
    auto row =
        pool_->query_row(uc.ctx(), fmt::format("SELECT {} FROM service WHERE name = ? LIMIT 1", kColumns), {name});
    if (!row) return fail_wrap(row.error(), fmt::format("discovery_repo repo GetByName First {} failed", name));
    auto s = scan(*row);
    if (!s) return fail_wrap(s.error(), fmt::format("discovery_repo repo GetByName First {} failed", name));
    return s;
  }

  Result<std::vector<Service>> GetByNames(const UserContext& uc, const std::vector<std::string>& names) override {
    std::string msg = fmt::format("discovery_repo repo GetByNames Find {} failed", fmt::join(names, ", "));
    // Answered without a query, because IN with an empty list is not valid SQL.
    if (names.empty()) return std::vector<Service>{};
    // Names without a row are simply absent from the result, and the rows come in no promised
    // order, so callers should match them by Name.
    auto sql = services().where("name IN (?)", {names}).to_sql(db::Dialect::Postgres);
    return find(uc, sql.text, sql.params, msg);
  }

  // Returns one page together with the number of all rows. The two come from separate statements,
  // so a registration in between can make them differ by a row.
  Result<std::pair<std::vector<Service>, std::int64_t>> List(const UserContext& uc, const ListParams& p) override {
    auto counting = services().to_count_sql(db::Dialect::Postgres);
    auto count = pool_->query_row(uc.ctx(), counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), "discovery_repo repo List Count failed");
    auto total = count->get<std::int64_t>("count");
    if (!total) return fail_wrap(total.error(), "discovery_repo repo List Count failed");
    // Only a listed column name and a fixed direction word reach the statement.
    std::string order = "create_date DESC";
    // "name" with "DESC" gives "name DESC"; another direction, such as "desc" in lower case, is
    // dropped and the database's ascending default applies. Without a column the direction is
    // ignored and the newest rows come first.
    if (!p.OrderBy.empty()) {
      if (!is_order_column(p.OrderBy)) return fail("discovery_repo repo List Find failed: unknown column");
      order = p.OrderBy;
      if (p.OrderDirection == "ASC" || p.OrderDirection == "DESC") order += " " + p.OrderDirection;
    }
    auto page = services().order(order).limit(p.Limit).offset(p.Offset).to_sql(db::Dialect::Postgres);
    auto rows = find(uc, page.text, page.params, "discovery_repo repo List Find failed");
    if (!rows) return std::unexpected(rows.error());
    return std::pair{std::move(*rows), *total};
  }

  // Registers a service or refreshes the row of the same name in one atomic statement, so two
  // registrations at once cannot produce duplicates. On conflict id and create_date stay as they
  // were while the other columns take the new values; the returned row shows the stored state,
  // including the database's own timestamps.
  Result<Service> Upsert(const UserContext& uc, const Service& s) override {
    std::string msg = fmt::format("discovery_repo repo Upsert Create {} - {} failed", s.Name, s.Type);
    // The nine parameters must follow the order of the placeholders after the two now() calls. The
    // role model is bound as bytes because its column is BYTEA and Scan accepts only that kind.
    auto rs = pool_->query(
        uc.ctx(),
        fmt::format("INSERT INTO service (create_date, update_date, version, display_name, front_url, back_url, name, "
                    "type, status, log_file_request_path, role_model) "
                    "VALUES (now(), now(), ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (name) DO UPDATE SET update_date = now(), version = EXCLUDED.version, "
                    "display_name = EXCLUDED.display_name, front_url = EXCLUDED.front_url, "
                    "back_url = EXCLUDED.back_url, type = EXCLUDED.type, status = EXCLUDED.status, "
                    "log_file_request_path = EXCLUDED.log_file_request_path, role_model = EXCLUDED.role_model "
                    "RETURNING {}",
                    kColumns),
        {s.Version, s.DisplayName, s.FrontURL, s.BackURL, s.Name, db::Value(s.Type), db::Value(s.Status),
         s.LogFileRequestPath, db::Value::bytes(s.RoleModel_.Value())});
    if (!rs) return fail_wrap(rs.error(), msg);
    if (rs->rows.empty()) return fail(msg + ": no row returned");
    auto out = scan(rs->rows.front());
    if (!out) return fail_wrap(out.error(), msg);
    return out;
  }

 private:
  // Runs a list query and scans its rows; msg labels a failed query and a failed scan alike.
  Result<std::vector<Service>> find(const UserContext& uc, const std::string& sql, const db::Params& params,
                                    const std::string& msg) {
    auto rs = pool_->query(uc.ctx(), sql, params);
    if (!rs) return fail_wrap(rs.error(), msg);
    auto out = scan_all(*rs);
    if (!out) return fail_wrap(out.error(), msg);
    return out;
  }

  std::shared_ptr<db::Pool> pool_;
};

}  // namespace

std::shared_ptr<Interface> NewRepository(std::shared_ptr<db::Pool> db) { return std::make_shared<Repo>(std::move(db)); }

}  // namespace gateway::internal::repository
