#pragma once

// Runs built statements on a real database through the shared connection interface, for the tests that
// check the builders' SQL returns the right rows. Header only; include it from tests that link
// tools_testing.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/dashboard_fixture.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/tools/db/conn.hpp"

namespace cache_connector::abstract_sql_builder::fixtures {

inline tools::db::Value to_db(const common::Value& v) {
  using K = common::Value::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return v.get<bool>();
    case K::Int: return v.get<std::int64_t>();
    case K::Float: return v.get<double>();
    case K::Time: {
      const auto& t = v.get<common::TimeValue>();
      return tools::db::Time{std::chrono::seconds{t.seconds} + std::chrono::nanoseconds{t.nanos}};
    }
    default: return v.text();  // texts, Date, Datetime
  }
}

inline std::string cell_text(const tools::db::Value& v) {
  using K = tools::db::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "NULL";
    case K::Bool: return *v.get_if<bool>() ? "1" : "0";
    case K::Int:
    case K::Uint:
    case K::Double: return common::format_double(*v.as_double());
    default: return normalise_cell(v.to_text(), false);
  }
}

// Renders stmt in the connection's own placeholder form and returns the rows as normalised text.
inline tools::platform::Result<TextRows> query_rows(tools::db::Conn& conn, const Statement& stmt,
                                                    Placeholder placeholder) {
  auto q = stmt.render(placeholder);
  if (!q) return tools::platform::fail(q.error());
  tools::db::Params params;
  for (const auto& a : q->args) params.push_back(to_db(a));
  auto rs = conn.query_native(q->sql, params);
  if (!rs) return tools::platform::fail(rs.error().wrap(q->sql));
  TextRows out;
  for (const auto& row : rs->rows) {
    std::vector<std::string> cells;
    for (const auto& v : row.values()) cells.push_back(cell_text(v));
    out.push_back(std::move(cells));
  }
  return out;
}

// Column types of the fixture tables in one database.
struct FixtureTypes {
  std::string id, text, number, datetime, boolean;
  bool bool_values = false;  // bind col_5 as a boolean rather than 1/0
};

inline tools::platform::Status load_fixture(tools::db::Conn& conn, const FixtureTypes& t) {
  auto st = conn.exec_script(fmt::format(
      "CREATE TABLE collection_1 (id {0} PRIMARY KEY, col_1 {1}, col_2 {2}, col_3 {1}, col_4 {3}, col_5 {4});"
      "CREATE TABLE collection_2 (id {0} PRIMARY KEY, ref {1}, col_9 {2})",
      t.id, t.text, t.number, t.datetime, t.boolean));
  if (!st) return st;
  for (const auto& r : collection_1_rows()) {
    tools::db::Value flag = to_db(r.col_5);
    if (t.bool_values && !r.col_5.is_null()) flag = r.col_5.get<std::int64_t>() != 0;
    auto n = conn.exec("INSERT INTO collection_1 (id, col_1, col_2, col_3, col_4, col_5) VALUES (?, ?, ?, ?, ?, ?)",
                       {r.id, r.col_1.empty() ? tools::db::Value{} : tools::db::Value{r.col_1}, to_db(r.col_2),
                        to_db(r.col_3), to_db(r.col_4), flag});
    if (!n) return tools::platform::fail(n.error());
  }
  for (const auto& r : collection_2_rows()) {
    auto n = conn.exec("INSERT INTO collection_2 (id, ref, col_9) VALUES (?, ?, ?)", {r.id, r.ref, r.col_9});
    if (!n) return tools::platform::fail(n.error());
  }
  return {};
}

}  // namespace cache_connector::abstract_sql_builder::fixtures
