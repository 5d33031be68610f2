/*
 * Stores and reads the plug-in registry in the table plugin_ref. Reads start from one shared
 * SELECT that replaces stored NULLs, and end in scan, which turns each row into a PluginRef. Each
 * write is a single statement. The repository holds no state but the extractor, so its calls
 * affect each other only through the table. Errors carry a text that names the method and the step
 * that failed.
 */
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/db/dialect.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::repository::plugins_repo {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

// The aliases keep the plain column names, because scan looks values up by name. create_date stays
// as stored, since scan itself accepts a NULL there.
constexpr const char* kSelectList =
    "create_date, COALESCE(version, '') AS version, name, COALESCE(types, '') AS types,"
    " COALESCE(names, '') AS names, COALESCE(status, false) AS status";
constexpr std::array<const char*, 6> kColumns{"create_date", "version", "name", "types", "names", "status"};

// The table's rows with their stored empties read as empty texts and false.
db_connector::Query plugins() { return db_connector::Query("plugin_ref").select(kSelectList); }

// All six columns must be present and, apart from create_date, readable as their type; otherwise
// the row is refused. A NULL create_date leaves the field at its default.
Result<PluginRef> scan(const ::tools::db::Row& row) {
  PluginRef p;
  auto cd = row.at("create_date");
  auto v = row.get<std::string>("version");
  auto n = row.get<std::string>("name");
  auto t = row.get<std::string>("types");
  auto ns = row.get<std::string>("names");
  auto s = row.get<bool>("status");
  if (!cd || !v || !n || !t || !ns || !s) return fail("bad plugin_ref row");
  if (!cd->is_null()) KV_CHECK(p.create_date.from_db(*cd));
  p.version = *v;
  p.name = *n;
  p.types = *t;
  p.names = *ns;
  p.status = *s;
  return p;
}

Result<std::vector<PluginRef>> scan_all(const ::tools::db::QueryResult& rs) {
  std::vector<PluginRef> out;
  for (const auto& row : rs.rows) out.push_back(KV_TRY(scan(row)));
  return out;
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  // The stored date is the database's now(); r.create_date is not used. A name already in the
  // table breaks the primary key and comes back as an error.
  Status Create(const Ctx& ctx, const PluginRef& r) override {
    auto res = ex_->ExtractDB(ctx).exec(
        ctx, "INSERT INTO plugin_ref (create_date, version, name, types, names, status) VALUES (now(), ?, ?, ?, ?, ?)",
        {r.version, r.name, r.types, r.names, r.status});
    if (!res) return fail_wrap(res.error(), "plugins_repo pluginRepo Create Create failed");
    return {};
  }

  Result<std::optional<PluginRef>> GetByFilename(const Ctx& ctx, const std::string& name) override {
    return by_name(ctx, name, "plugins_repo pluginRepo GetByFilename First failed");
  }
  Result<std::optional<PluginRef>> GetByPath(const Ctx& ctx, const std::string& name) override {
    return by_name(ctx, name, "plugins_repo pluginRepo GetByPath First failed");
  }

  Result<std::vector<PluginRef>> GetPlugins(const Ctx& ctx) override {
    constexpr const char* kContext = "plugins_repo pluginRepo GetPlugins Find failed";
    auto all = plugins().order("name").to_sql(::tools::db::Dialect::Postgres);
    auto rs = ex_->ExtractDB(ctx).query(ctx, all.text, all.params);
    if (!rs) return fail_wrap(rs.error(), kContext);
    auto rows = scan_all(*rs);
    if (!rows) return fail_wrap(rows.error(), kContext);
    return rows;
  }

  Result<std::pair<std::vector<PluginRef>, int64_t>> List(const Ctx& ctx, const ListParams& q) override {
    db_connector::Query list = plugins();
    if (q.search && !q.search->empty()) {
      // The search text keeps its pattern characters; it is bound, never written into the statement.
      const std::string s = db_connector::to_lower(*q.search);
      // The two patterns look for the text before or after a ", " separator. For "sql" they are
      // "%sql%, %" and "%, %sql%": "mysql, mysql" fits, while "postgresql" alone has no separator
      // and does not.
      list = list.where("(LOWER(names) LIKE ? ESCAPE '\\' OR LOWER(names) LIKE ? ESCAPE '\\')",
                        {"%" + s + "%, %", "%, %" + s + "%"});
    }
    if (q.kind && !q.kind->empty()) {
      list = list.where("LOWER(types) LIKE ? ESCAPE '\\'",
                        {"%" + db_connector::escape_like(db_connector::to_lower(*q.kind)) + "%"});
    }
    // The ordering first: a column the table lacks is the client's validation error, never a statement.
    auto ordered = db_connector::OrderByColumn(list, q.order_by, q.order_direction, {kColumns.begin(), kColumns.end()});
    if (!ordered) return fail_wrap(ordered.error(), "plugins_repo pluginRepo List OrderBy failed");
    auto db = ex_->ExtractDB(ctx);
    // Counted from list, without order, limit or offset, so the total covers every match and not
    // just the page.
    auto counting = list.to_count_sql(::tools::db::Dialect::Postgres);
    auto count = db.query_row(ctx, counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), "plugins_repo pluginRepo List Count failed");
    auto total = count->get<int64_t>("count");
    if (!total) return fail_wrap(total.error(), "plugins_repo pluginRepo List Count failed");

    auto page = ordered->limit(q.limit).offset(q.offset).to_sql(::tools::db::Dialect::Postgres);
    auto rs = db.query(ctx, page.text, page.params);
    if (!rs) return fail_wrap(rs.error(), "plugins_repo pluginRepo List Find failed");
    auto rows = scan_all(*rs);
    if (!rows) return fail_wrap(rows.error(), "plugins_repo pluginRepo List Find failed");
    return std::make_pair(std::move(*rows), *total);
  }

  // Inserts the row or, when the name exists, overwrites the four other fields. The stored
  // create_date survives, because the conflict branch does not set it.
  Status Update(const Ctx& ctx, const PluginRef& r) override {
    auto res = ex_->ExtractDB(ctx).exec(
        ctx,
        "INSERT INTO plugin_ref (create_date, version, name, types, names, status) VALUES (now(), ?, ?, ?, ?, ?)"
        " ON CONFLICT (name) DO UPDATE SET version = EXCLUDED.version, types = EXCLUDED.types,"
        " names = EXCLUDED.names, status = EXCLUDED.status",
        {r.version, r.name, r.types, r.names, r.status});
    if (!res) return fail_wrap(res.error(), "plugins_repo pluginRepo Update Save failed");
    return {};
  }

  // A name without a row changes nothing and still succeeds. Unlike UpdateVersion, this can set
  // the status to false.
  Status UpdateStatus(const Ctx& ctx, const std::string& name, bool status) override {
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE plugin_ref SET status = ? WHERE name = ?", {status, name});
    if (!r) return fail_wrap(r.error(), "plugins_repo pluginRepo UpdateStatus Update failed");
    return {};
  }

  // Builds the SET list from what is given: version "2.0" with status false gives "version = ?",
  // with status true "version = ?, status = true". With neither part, no statement is sent. Of
  // row, only the name is used.
  Status UpdateVersion(const Ctx& ctx, const PluginRef& row, const std::string& version, bool status) override {
    std::string set;
    ::tools::db::Params params;
    if (!version.empty()) {
      set = "version = ?";
      params.emplace_back(version);
    }
    if (status) {
      set += set.empty() ? "status = true" : ", status = true";
    }
    if (set.empty()) return {};
    // The name is bound last, since its placeholder follows those of the SET list.
    params.emplace_back(row.name);
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE plugin_ref SET " + set + " WHERE name = ?", params);
    if (!r) return fail_wrap(r.error(), "plugins_repo pluginRepo UpdateVersion Updates failed");
    return {};
  }

 private:
  // A failed query or an unreadable row is an error, while a missing row is a success holding an
  // empty optional, so callers have to test both layers.
  Result<std::optional<PluginRef>> by_name(const Ctx& ctx, const std::string& name, const char* context) {
    auto one = plugins().where("name = ?", {name}).limit(1).to_sql(::tools::db::Dialect::Postgres);
    auto rs = ex_->ExtractDB(ctx).query(ctx, one.text, one.params);
    if (!rs) return fail_wrap(rs.error(), context);
    if (rs->rows.empty()) return std::optional<PluginRef>{};
    auto r = scan(rs->rows.front());
    if (!r) return fail_wrap(r.error(), context);
    return std::optional<PluginRef>(std::move(*r));
  }
  // The database handle is taken from this on every call and not kept, so that a call runs in the
  // transaction its ctx carries, if there is one.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewPluginRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::plugins_repo
