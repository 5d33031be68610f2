#pragma once

// Runs built statements on a real database through the shared connection interface, for the tests that
// check the builders' SQL returns the right rows. Header only, for tests (link cache_connector_testing).

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/backend/cache-connector/abstract-sql-builder/dashboard_fixture.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace cache_connector::testing {

using abstract_sql_builder::AbstractSqlHolder;
using abstract_sql_builder::Dialect;
using abstract_sql_builder::Placeholder;
using abstract_sql_builder::Statement;
using abstract_sql_builder::fixtures::collection_1_rows;
using abstract_sql_builder::fixtures::collection_2_rows;
using abstract_sql_builder::fixtures::dashboard_expected;
using abstract_sql_builder::fixtures::dashboard_rules;
using abstract_sql_builder::fixtures::Expected;
using abstract_sql_builder::fixtures::normalise_cell;
using abstract_sql_builder::fixtures::TextRows;

using sql_helpers::ToDbValue;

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

// The rows of a result as normalised text.
inline TextRows text_rows(const tools::db::QueryResult& rs) {
  TextRows out;
  for (const auto& row : rs.rows) {
    std::vector<std::string> cells;
    for (const auto& v : row.values()) cells.push_back(cell_text(v));
    out.push_back(std::move(cells));
  }
  return out;
}

// Renders stmt in the connection's own placeholder form and returns the rows as normalised text.
inline tools::platform::Result<TextRows> query_rows(tools::db::Conn& conn, const Statement& stmt,
                                                    Placeholder placeholder) {
  auto q = stmt.render(placeholder);
  if (!q) return tools::platform::fail(q.error());
  tools::db::Params params;
  for (const auto& a : q->args) params.push_back(ToDbValue(a));
  auto rs = conn.query_native(::tools::testing::test_ctx(), q->sql, params);
  if (!rs) return tools::platform::fail(rs.error().wrap(q->sql));
  return text_rows(*rs);
}

// Column types of the fixture tables in one database.
struct FixtureTypes {
  std::string id, text, number, datetime, boolean;
  bool bool_values = false;  // bind col_5 as a boolean rather than 1/0
};

inline tools::platform::Status load_fixture(tools::db::Conn& conn, const FixtureTypes& t) {
  auto st = conn.exec_script(
      ::tools::testing::test_ctx(),
      fmt::format(
          "CREATE TABLE collection_1 (id {0} PRIMARY KEY, col_1 {1}, col_2 {2}, col_3 {1}, col_4 {3}, col_5 {4});"
          "CREATE TABLE collection_2 (id {0} PRIMARY KEY, ref {1}, col_9 {2})",
          t.id, t.text, t.number, t.datetime, t.boolean));
  if (!st) return st;
  for (const auto& r : collection_1_rows()) {
    tools::db::Value flag = ToDbValue(r.col_5);
    if (t.bool_values && !r.col_5.is_null()) flag = r.col_5.get<std::int64_t>() != 0;
    auto n = conn.exec(::tools::testing::test_ctx(),
                       "INSERT INTO collection_1 (id, col_1, col_2, col_3, col_4, col_5) VALUES (?, ?, ?, ?, ?, ?)",
                       {r.id, r.col_1.empty() ? tools::db::Value{} : tools::db::Value{r.col_1}, ToDbValue(r.col_2),
                        ToDbValue(r.col_3), ToDbValue(r.col_4), flag});
    if (!n) return tools::platform::fail(n.error());
  }
  for (const auto& r : collection_2_rows()) {
    auto n = conn.exec(::tools::testing::test_ctx(), "INSERT INTO collection_2 (id, ref, col_9) VALUES (?, ?, ?)",
                       {r.id, r.ref, r.col_9});
    if (!n) return tools::platform::fail(n.error());
  }
  return {};
}

// Rows as text for a failure message: [a, 1] [b, 2.5].
inline std::string rows_text(const TextRows& rows) {
  std::string out;
  for (const auto& row : rows) out += (out.empty() ? "[" : " [") + fmt::format("{}", fmt::join(row, ", ")) + "]";
  return out;
}

// Builds every dashboard rule set through the live front doors of holder, runs the rows and the count
// statements on conn (loaded by load_fixture) and compares them with dashboard_expected(nulls_first).
// Only the median may be refused, and then by both front doors. Returns the differences (empty when all
// match).
inline std::vector<std::string> dashboard_exec_diffs(tools::db::Conn& conn, const AbstractSqlHolder& holder,
                                                     const Dialect& dialect, Placeholder placeholder,
                                                     bool nulls_first) {
  std::vector<std::string> diffs;
  const auto expected = dashboard_expected(nulls_first);
  for (const auto& set : dashboard_rules()) {
    const Expected* want = nullptr;
    for (const auto& e : expected)
      if (e.name == set.name) want = &e;
    if (want == nullptr) {
      diffs.push_back("no expected rows for " + set.name);
      continue;
    }
    auto rows = holder.MapperBuild(Statement(dialect), set.rules);
    auto count = holder.MapperBuildCount(Statement(dialect), set.rules);
    if (!rows) {
      if (set.name != "median") diffs.push_back(set.name + ": refused: " + rows.error().what());
      if (count) diffs.push_back(set.name + ": the count is built where the rows are refused");
      continue;
    }
    auto got = query_rows(conn, *rows, placeholder);
    if (!got) diffs.push_back(set.name + ": " + got.error().what());
    else if (*got != want->rows)
      diffs.push_back(set.name + ":\n  got:  " + rows_text(*got) + "\n  want: " + rows_text(want->rows));
    if (!count) {
      diffs.push_back(set.name + " (count): " + count.error().what());
      continue;
    }
    auto n = query_rows(conn, *count, placeholder);
    if (!n) diffs.push_back(set.name + " (count): " + n.error().what());
    else if (*n != TextRows{{std::to_string(want->count)}})
      diffs.push_back(set.name + " (count): got " + rows_text(*n) + ", want " + std::to_string(want->count));
  }
  return diffs;
}

}  // namespace cache_connector::testing
