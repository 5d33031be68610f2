/*
 * Runs the statements the repositories share and turns selected database errors into service
 * errors. A Query is rendered to PostgreSQL text and run on the handle the caller passes in, so
 * the caller decides which connection or transaction it uses. Failures come back as values; the
 * query helpers leave them unwrapped for the caller to add its own step, while delete_ids wraps
 * its own.
 */
#include "dashboard/backend/internal/repository/db/common.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"

#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::repository::db {

namespace se = ::tools::server_errors;

Error not_found() { return se::ServiceError(se::kNotFound, "", "", 404).error(); }

const Error& malformed_request() {
  // Created on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Error e("malformed repository request");
  return e;
}

std::string wrap_text(std::string_view impl, std::string_view op, std::string_view step) {
  return fmt::format("repository {} {} {} failed", impl, op, step);
}

Error name_exists(const Error& source) {
  se::ServiceError e(se::kValidationError, "Validation request error", "already exists", 400);
  // The same field error is stored in both forms, so a change to one has to be made in the other.
  // The database error stays attached as the source.
  e.Errors = nlohmann::json::object({{"name", {{"key", "exists"}, {"condition", ""}}}});
  e.ValidationErrors["name"] = se::ValidationErrorField{"name", "exists", ""};
  e.with_source(source);
  return e.error();
}

Error check_constraint(const Error& e) {
  const auto* pg = ::tools::db::find_db_error(e);
  if (!pg || pg->sqlstate.size() != 5) return e;
  // Code and constraint name must both match, so a duplicate under another unique constraint
  // passes through unchanged. Renaming a constraint in a migration means changing it here as well.
  if (pg->sqlstate == "23505" && pg->constraint == "uk_theme_name") return name_exists(e);
  if (pg->sqlstate == "23503" && (pg->constraint == "fk_theme_pallets" || pg->constraint == "fk_project_theme" ||
                                  pg->constraint == "fk_widget_component"))
    return not_found();
  return e;
}

std::string quote(std::string_view name) { return ::tools::db::quote_ident(::tools::db::Dialect::Postgres, name); }

::db_connector::Sql sql_of(const Query& q) { return q.to_sql(::tools::db::Dialect::Postgres); }

Result<::tools::db::QueryResult> find(const Ctx& ctx, const DB& db, const Query& q) {
  auto s = sql_of(q);
  return db.query(ctx, s.text, s.params);
}

Result<std::int64_t> count(const Ctx& ctx, const DB& db, const Query& q) {
  auto s = q.to_count_sql(::tools::db::Dialect::Postgres);
  auto row = KV_TRY(db.query_row(ctx, s.text, s.params));
  return row.get<std::int64_t>("count");
}

Result<PageRows> find_page(const Ctx& ctx, const DB& db, const Query& q) {
  static constexpr std::string_view kTotal = "kv_page_total";
  // The window count is computed before limit and offset apply. With 25 matches, offset 20 and
  // limit 10, five rows come back, each carrying 25; offset 30 gives no row, and the separate
  // count below supplies the 25. The extra column stays in the returned rows.
  auto s = sql_of(q.select("*, count(*) OVER () AS " + std::string(kTotal)));
  PageRows out;
  out.rows = KV_TRY(db.query(ctx, s.text, s.params));
  if (!out.rows.rows.empty()) {
    out.total = KV_TRY(out.rows.rows.front().get<std::int64_t>(kTotal));
    return out;
  }
  if (q.offset_value().value_or(0) > 0 || q.limit_value() == 0) out.total = KV_TRY(count(ctx, db, q));
  return out;
}

std::vector<::tools::db::Value> values_of(const Ids& ids) {
  return std::vector<::tools::db::Value>(ids.begin(), ids.end());
}

// Ids 3 and 7 give "{3,7}"; no ids give "{}", which matches nothing under ANY. Digits need no
// quoting inside the literal.
std::string id_array(const Ids& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "}";
}

Result<Ids> scan_ids(const ::tools::db::QueryResult& rs, std::string_view column) {
  Ids out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(row.get<std::uint64_t>(column)));
  return out;
}

Repositories NewRepositories(const ExtractorPtr& db, std::shared_ptr<const ::tools::logging::Logger> log) {
  return Repositories{
      .projects = NewProjectRepository(db),
      .layers = NewLayerRepository(db, std::move(log)),
      .settings_items = NewSettingsItemRepository(db),
      .settings_bindings = NewSettingsBindingRepository(db),
      .settings_item_columns = NewSettingsItemColumnRepo(db),
      .widgets = NewWidgetRepo(db),
      .components = NewComponentRepo(db),
      .themes = NewThemeRepo(db),
      .svgs = NewSvgRepo(db),
      .filters = NewFilterRepository(db),
      .widget_columns = NewWidgetColumnRepo(db),
  };
}

Status delete_ids(const Ctx& ctx, const DB& db, std::string_view table, const Ids& ids, std::string_view impl) {
  if (ids.empty()) return {};
  // The table name goes into the text unquoted, so it must be a fixed name from the code. The ids
  // take one parameter however many there are, and ids without a row are not an error.
  auto r = db.exec(ctx, "DELETE FROM " + std::string(table) + " WHERE id = ANY(?::bigint[])", {id_array(ids)});
  if (!r) return std::unexpected(wrap(r.error(), impl, "Delete", "Delete"));
  return {};
}

}  // namespace dashboard::internal::repository::db
