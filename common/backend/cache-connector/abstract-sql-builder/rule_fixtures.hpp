#pragma once

// Small helpers to write rules and to look at built statements; used by the builders' tests.

#include <string>
#include <vector>

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::abstract_sql_builder::fixtures {

using common::RuleColumn;
using common::RuleFilter;
using common::RuleSort;

inline Rule table(std::string name) {
  Rule r;
  r.TableName = {std::move(name)};
  return r;
}

inline RuleFilter filter(std::string name, std::string action, Value v, std::string logical = "") {
  return RuleFilter{std::move(name), std::move(action), std::move(v), std::move(logical), {}};
}

inline RuleFilter group(std::vector<RuleFilter> children, std::string logical = "") {
  RuleFilter f;
  f.Child = std::move(children);
  f.Logical = std::move(logical);
  return f;
}

inline Rule joined(std::string name, std::string type, std::string fk, std::string main, std::string column) {
  Rule r = table(std::move(name));
  r.JoinType = std::move(type);
  r.ForeignKey = std::move(fk);
  r.JoinTable = std::vector<std::string>{std::move(main)};
  r.JoinColumn = std::move(column);
  return r;
}

// A built statement as SQL text plus its arguments' debug strings.
struct Built {
  std::string sql;
  std::vector<std::string> args;
  std::string error;
};

inline Built show(const Result<Statement>& st) {
  if (!st) return {"", {}, st.error().what()};
  auto q = st->render();
  if (!q) return {"", {}, q.error().what()};
  Built b{q->sql, {}, ""};
  for (const auto& a : q->args) b.args.push_back(a.debug_string());
  return b;
}

inline Built show_text(const Result<std::string>& text) {
  if (!text) return {"", {}, text.error().what()};
  return {*text, {}, ""};
}

// A typical dashboard query set, built in every dialect by the golden tests and run on the real servers.
// Tables: collection_1 (id, col_1 text, col_2 number, col_3 text, col_4 date-time, col_5 boolean) and
// collection_2 (id, ref text, col_9 number), with ref pointing at collection_1.col_1.
struct NamedRules {
  std::string name;
  RuleGroup rules;
};

inline std::vector<NamedRules> dashboard_rules() {
  using common::ValueList;
  std::vector<NamedRules> out;

  Rule agg = table("collection_1");
  agg.Group = {"col_1"};
  agg.Column = {{"col_1", "", ""},
                {"col_2", "s", "SUM"},
                {"col_2", "a", "AVG"},
                {"col_3", "n", "COUNT"},
                {"col_3", "d", "COUNT_DISTINCT"},
                {"col_2", "lo", "MIN"},
                {"col_2", "hi", "MAX"}};
  agg.Sort = {{"col_2", -1}, {"col_1", 1}};
  agg.Limit = 10;
  agg.Offset = 1;
  out.push_back({"aggregates", {agg}});

  Rule median = table("collection_1");
  median.Group = {"col_1"};
  median.Column = {{"col_1", "", ""}, {"col_2", "m", "MEDIAN"}};
  median.Sort = {{"col_1", 1}};
  out.push_back({"median", {median}});

  Rule filters = table("collection_1");
  filters.Column = {{"col_1", "", ""}, {"col_2", "", ""}};
  filters.Filter = {
      filter("col_1", "NEQ", nullptr),
      group({filter("col_3", "LIKE", "a'b", "or"), filter("col_3", "nlike_i", "X"), filter("col_3", "START_LIKE", "c")},
            "and"),
      filter("col_2", "IN", ValueList{1.0, nullptr, 2.5}),
      filter("col_2", "NIN", ValueList{7.0}),
      filter("col_2", "GT", 0.0),
      filter("col_2", "LTE", 100.0),
      filter("col_4", "DATE_RANGE", ValueList{"2024-01-01", "2024-12-31"}),
      filter("col_5", "EQ", true),
      filter("col_3", "END_LIKE_I", "Z"),
  };
  filters.Sort = {{"col_2", 1}};
  out.push_back({"filters", {filters}});

  Rule main = table("collection_1");
  main.Column = {{"col_1", "k", ""}, {"col_2", "total", "SUM"}};
  main.Group = {"col_1"};
  main.Filter = {filter("col_2", "GTE", 1.0)};
  Rule other = joined("collection_2", "inner", "ref", "collection_1", "col_1");
  other.Column = {{"col_9", "extra", "MAX"}};
  other.Filter = {filter("col_9", "LT", 50.0)};
  other.Sort = {{"col_9", -1}};
  other.Limit = 20;
  out.push_back({"join", {main, other}});

  Rule outer = table("collection_1");
  outer.Column = {{"col_1", "", "DISTINCT"}, {"col_2", "s", "SUM"}};
  outer.Select = {"s"};
  outer.Sort = {{"col_2", -1}};
  outer.Limit = 3;
  out.push_back({"outer select", {outer}});
  return out;
}

}  // namespace cache_connector::abstract_sql_builder::fixtures

namespace cache_connector::abstract_sql_builder::fixtures {

// The expected statement of one dashboard rule set (rows or count) in one dialect; sql holds the error
// text when the build fails.
struct Golden {
  std::string name;
  bool count;
  std::string sql;
  std::vector<std::string> args;
};

// Builds every dashboard rule set through the live front doors of holder and compares with goldens;
// returns the differences (empty when all match).
inline std::vector<std::string> golden_diffs(const AbstractSqlHolder& holder, const Dialect& dialect,
                                             const std::vector<Golden>& goldens) {
  std::vector<std::string> diffs;
  for (const auto& g : goldens) {
    const NamedRules* rules = nullptr;
    static const auto all = dashboard_rules();
    for (const auto& r : all)
      if (r.name == g.name) rules = &r;
    if (rules == nullptr) {
      diffs.push_back("no rule set " + g.name);
      continue;
    }
    Built b = g.count ? show(holder.MapperBuildCount(Statement(dialect), rules->rules))
                      : show(holder.MapperBuild(Statement(dialect), rules->rules));
    const std::string got = b.error.empty() ? b.sql : b.error;
    const std::string what = g.name + (g.count ? " (count)" : "");
    if (got != g.sql) diffs.push_back(what + ":\n  got:  " + got + "\n  want: " + g.sql);
    if (b.args != g.args) diffs.push_back(what + ": arguments differ");
  }
  return diffs;
}

}  // namespace cache_connector::abstract_sql_builder::fixtures
