#pragma once

// Rows of the two tables that the dashboard rule sets (rule_fixtures.hpp) run against on real servers,
// and the rows each rule set must return. Values of results are compared as normalised text: numbers in
// their shortest form, NULL for null.

#include <string>
#include <vector>

#include "common/backend/cache-connector/common/value.hpp"

namespace cache_connector::abstract_sql_builder::fixtures {

struct FixtureRow {
  std::string id, col_1;  // col_1 "" stands for NULL
  common::Value col_2;
  common::Value col_3;
  common::Value col_4;  // 'yyyy-mm-dd hh:mm:ss' text or null
  common::Value col_5;  // 1 / 0 or null
};

inline std::vector<FixtureRow> collection_1_rows() {
  using V = common::Value;
  return {
      {"r1", "a", V{1.0}, V{"a'b z"}, V{"2024-03-01 10:00:00"}, V{1}},
      {"r2", "a", V{3.0}, V{"cxz"}, V{"2024-06-01 00:00:00"}, V{1}},
      {"r3", "b", V{2.5}, V{"cZ"}, V{"2024-01-01 00:00:00"}, V{1}},
      {"r4", "b", V{10.0}, V{"cy"}, V{"2023-12-31 12:00:00"}, V{1}},
      {"r5", "", V{1.0}, V{"cz"}, V{"2024-05-05 00:00:00"}, V{1}},
      {"r6", "c", V{7.0}, V{"dz"}, V{"2024-05-05 00:00:00"}, V{1}},
      {"r7", "c", V{1.0}, V{"cz"}, V{"2024-05-05 00:00:00"}, V{0}},
      {"r8", "a", V{}, V{}, V{}, V{}},
  };
}

struct JoinRow {
  std::string id, ref;
  double col_9;
};

inline std::vector<JoinRow> collection_2_rows() {
  return {{"j1", "a", 10}, {"j2", "a", 60}, {"j3", "b", 20}, {"j4", "z", 5}};
}

using TextRows = std::vector<std::vector<std::string>>;

struct Expected {
  std::string name;
  TextRows rows;
  long long count;
};

// nulls_first: where the dialect sorts NULL when ascending (SQLite, MySQL) or last (PostgreSQL, ClickHouse).
inline std::vector<Expected> dashboard_expected(bool nulls_first) {
  TextRows median{{"a", "2"}, {"b", "6.25"}, {"c", "4"}};
  if (nulls_first) median.insert(median.begin(), {"NULL", "1"});
  else median.push_back({"NULL", "1"});
  return {
      {"aggregates",
       {{"c", "8", "4", "2", "2", "1", "7"},
        {"a", "4", "2", "2", "2", "1", "3"},
        {"NULL", "1", "1", "1", "1", "1", "1"}},
       4},
      {"median", median, 4},
      {"filters", {{"a", "1"}, {"b", "2.5"}}, 2},
      {"join", {{"b", "12.5", "20"}, {"a", "4", "10"}}, 2},
      {"outer select", {{"12.5"}, {"8"}, {"4"}}, 4},
  };
}

// Normalised text of a result cell given as text (numbers shortest, "NULL" for null).
inline std::string normalise_cell(const std::string& text, bool is_null) {
  if (is_null) return "NULL";
  if (text.empty()) return text;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != nullptr && *end == '\0') return common::format_double(d);
  return text;
}

}  // namespace cache_connector::abstract_sql_builder::fixtures
