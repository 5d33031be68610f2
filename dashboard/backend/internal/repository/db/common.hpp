#pragma once
// What every metadata repository of the dashboard shares: the handle of the call's context, the not-found
// answer, the wrap text of a failing step, the mapping of constraint violations to service errors, and
// statements of a db_connector::Query run on a handle.
//
//   auto rows = KV_TRY_WRAP(find(ctx, db, q), wrap_text("projectRepo", "List", "Find"));
//   if (!row && is_no_rows(row.error())) return fail(not_found());

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/db-connector/row_mapping.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace dashboard::internal::repository::db {

using ::db_connector::Query;
using ::db_connector::tx::DB;
using ::db_connector::tx::Extractor;
using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
using Ids = std::vector<std::uint64_t>;

// One row of an entity look-up: identifier and name.
struct EntityInfo {
  std::uint64_t id = 0;
  std::string name;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
  }
};

// The not-found service error: type "not found", 404, empty title and message.
Error not_found();
// The source of the "invalid widget model" answer.
const Error& malformed_request();
// "repository <impl> <op> <step> failed"
std::string wrap_text(std::string_view impl, std::string_view op, std::string_view step);
inline Error wrap(const Error& e, std::string_view impl, std::string_view op, std::string_view step) {
  return e.wrap(wrap_text(impl, op, step));
}
// The validation error "already exists" on the field name (400).
Error name_exists(const Error& source);

// Constraint violations a caller can act on: a second theme of a name (23505 on uk_theme_name) gives the
// name_exists error; a missing theme, palette theme or widget component (23503 on fk_theme_pallets,
// fk_project_theme, fk_widget_component) the not-found error. Everything else passes unchanged.
Error check_constraint(const Error& e);

// A column name quoted for PostgreSQL.
std::string quote(std::string_view name);
// The SQL of a query for PostgreSQL.
::db_connector::Sql sql_of(const Query& q);
Result<::tools::db::QueryResult> find(const Ctx& ctx, const DB& db, const Query& q);
Result<std::int64_t> count(const Ctx& ctx, const DB& db, const Query& q);

// A page of rows with the number of rows the query selects without its limit and offset.
struct PageRows {
  ::tools::db::QueryResult rows;
  std::int64_t total = 0;
};
// One statement for the page (every column) and its count (a window count beside each row). A page that comes back
// empty carries no count: past the end (an offset) or with limit 0 the count is then asked for alone; at
// the start it is 0.
Result<PageRows> find_page(const Ctx& ctx, const DB& db, const Query& q);

// Identifiers as statement values.
std::vector<::tools::db::Value> values_of(const Ids& ids);
// A PostgreSQL bigint[] literal of the identifiers (bound as one text parameter, cast with ::bigint[]).
std::string id_array(const Ids& ids);

// Every row scanned into T.
template <class T>
Result<std::vector<T>> scan_all(const ::tools::db::QueryResult& rs) {
  std::vector<T> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    T t{};
    KV_CHECK(::db_connector::scan_row(row, t));
    out.push_back(std::move(t));
  }
  return out;
}

// The id column of every row.
Result<Ids> scan_ids(const ::tools::db::QueryResult& rs, std::string_view column);

// The row of table with this id scanned into a new Model through its column view Cols ("SELECT *"); the
// not-found error when there is none, other failures wrapped as step "First" of op.
template <class Model, class Cols>
Result<Model> get_by_id(const Ctx& ctx, const DB& db, std::string_view table, std::uint64_t id, std::string_view impl,
                        std::string_view op) {
  auto row = db.query_row(ctx, "SELECT * FROM " + std::string(table) + " WHERE id = ?", {id});
  if (!row) {
    if (::tools::db::is_no_rows(row.error())) return std::unexpected(not_found());
    return std::unexpected(wrap(row.error(), impl, op, "First"));
  }
  Model m{};
  Cols cols{m};
  KV_CHECK_WRAP(::db_connector::scan_row(*row, cols), wrap_text(impl, op, "First"));
  return m;
}

// DELETE of the rows of table with these ids (none: no statement); a failure wrapped as step "Delete" of
// "Delete".
Status delete_ids(const Ctx& ctx, const DB& db, std::string_view table, const Ids& ids, std::string_view impl);

// INSERT of the record's columns but id, RETURNING id.
template <class T>
Result<std::uint64_t> insert_one(const Ctx& ctx, const DB& db, std::string_view table, T& record) {
  ::db_connector::row_detail::Writer w;
  w.skip = "id";
  ::db_connector::row_detail::walk(record, w);
  KV_CHECK(w.status);
  std::string sql = "INSERT INTO " + std::string(table) + " (";
  for (size_t i = 0; i < w.names.size(); ++i) sql += (i ? ", " : "") + quote(w.names[i]);
  sql += ") VALUES (";
  for (size_t i = 0; i < w.names.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") RETURNING id";
  auto row = KV_TRY(db.query_row(ctx, sql, w.values));
  return row.get<std::uint64_t>("id");
}

// UPDATE of every column but id and create_date on the row with this id; the number of rows changed (0: no such row).
template <class T>
Result<std::int64_t> update_one(const Ctx& ctx, const DB& db, std::string_view table, T& record, std::uint64_t id) {
  ::db_connector::row_detail::Writer w;
  w.skip = "id";
  ::db_connector::row_detail::walk(record, w);
  KV_CHECK(w.status);
  // The creation time stays as the insert wrote it.
  for (size_t i = 0; i < w.names.size(); ++i) {
    if (w.names[i] != "create_date") continue;
    w.names.erase(w.names.begin() + static_cast<std::ptrdiff_t>(i));
    w.values.erase(w.values.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  for (size_t i = 0; i < w.names.size(); ++i) sql += (i ? ", " : "") + quote(w.names[i]) + " = ?";
  sql += " WHERE id = ?";
  w.values.emplace_back(id);
  return db.exec(ctx, sql, w.values);
}

// Multi-row INSERTs of the records' columns, at most kRowsPerInsert rows a statement. with_id: the id
// column is written where a record's id is not 0 (DEFAULT where it is). Answers the ids in record order.
inline constexpr std::size_t kRowsPerInsert = 500;
template <class T>
Result<Ids> insert_many(const Ctx& ctx, const DB& db, std::string_view table, std::vector<T>& records, bool with_id) {
  Ids out;
  out.reserve(records.size());
  for (std::size_t start = 0; start < records.size(); start += kRowsPerInsert) {
    std::size_t end = std::min(records.size(), start + kRowsPerInsert);
    std::string sql;
    ::tools::db::Params params;
    for (std::size_t r = start; r < end; ++r) {
      ::db_connector::row_detail::Writer w;
      ::db_connector::row_detail::walk(records[r], w);
      KV_CHECK(w.status);
      if (r == start) {
        sql = "INSERT INTO " + std::string(table) + " (";
        bool first = true;
        for (const auto& n : w.names) {
          if (n == "id" && !with_id) continue;
          sql += (first ? "" : ", ") + quote(n);
          first = false;
        }
        sql += ") VALUES ";
      }
      sql += r == start ? "(" : ", (";
      bool first = true;
      for (std::size_t i = 0; i < w.names.size(); ++i) {
        bool id_col = w.names[i] == "id";
        if (id_col && !with_id) continue;
        sql += first ? "" : ", ";
        first = false;
        if (id_col && (w.values[i].is_null() || w.values[i].to_text() == "0")) {
          sql += "DEFAULT";
        } else {
          sql += "?";
          params.push_back(std::move(w.values[i]));
        }
      }
      sql += ")";
    }
    sql += " RETURNING id";
    auto rs = KV_TRY(db.query(ctx, sql, params));
    for (const auto& row : rs.rows) out.push_back(KV_TRY(row.get<std::uint64_t>("id")));
  }
  return out;
}

}  // namespace dashboard::internal::repository::db
