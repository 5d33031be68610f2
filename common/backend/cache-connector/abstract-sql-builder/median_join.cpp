/*
 * Computes MEDIAN by joining a derived table and reading its median column. SelectColumns calls
 * join_median for each column that is not DISTINCT; a MEDIAN column adds one join and one group
 * entry to the statement, and the returned alias replaces the column path. CreateFunExp then turns
 * that alias into the expression put in the select list.
 */
#include "common/backend/cache-connector/abstract-sql-builder/median_join.hpp"

#include <set>

#include <fmt/format.h>

namespace cache_connector::abstract_sql_builder {

using tools::platform::fail;

Result<std::string> join_median(Statement& stmt, const Rule& rule, const std::string& column, const std::string& fun,
                                const std::string& path, std::string_view join_format) {
  if (fun != "MEDIAN") return std::string();
  if (rule.Group.empty()) return fail("median function requires group");
  // One quoted name serves as the join's alias, as the qualifier in the join conditions and in the
  // group entry, so these must stay the same string.
  const std::string m = quote_ident("median_" + column, '"');
  std::string selects, partition, conditions;
  // For group column col_1 and median column col_2 this gives "col_1" as "median_col_1", the
  // partition "col_1" and the condition "col_1" = "median_col_2"."median_col_1". Renaming the
  // group column inside the derived table keeps the bare name on the left from matching it.
  for (const auto& g : rule.Group) {
    const std::string qg = quote_ident(g, '"');
    const std::string qm = quote_ident("median_" + g, '"');
    if (!selects.empty()) {
      selects += ", ";
      partition += ", ";
      conditions += " and ";
    }
    selects += qg + " as " + qm;
    partition += qg;
    conditions += qg + " = " + m + "." + qm;
  }
  stmt.add_join(SqlPart{
      fmt::format(fmt::runtime(join_format), selects, quote_ident(column, '"'), partition, path, m, conditions), {}});
  // The select list reads the median as a plain column, not an aggregate, so a grouped query must
  // list it among its group columns too.
  stmt.add_group(m + ".median");
  return m;
}

Result<std::string> MedianJoinSqlBuilder::CreateFunExp(const Statement& stmt, std::string_view fun,
                                                       const std::string& expr) const {
  if (fun == "MEDIAN") return expr + ".median";
  return AbstractSqlBuilder::CreateFunExp(stmt, fun, expr);
}

Status MedianJoinSqlBuilder::SelectColumns(Statement& stmt, Rule& rule, const std::string& path,
                                           std::vector<std::string>& select) const {
  const std::set<std::string> noted(rule.Group.begin(), rule.Group.end());
  for (const auto& col : rule.Column) {
    std::string expr = SqlQueryPathJoin({path, SqlQueryPath(stmt, col.Name)});
    const auto alias = SqlQueryPath(stmt, col.As);
    if (col.Fun == "DISTINCT") {
      // The new group column is visible to join_median at once, so a MEDIAN column later in the
      // list can rely on it, while one placed before it cannot.
      if (!noted.contains(col.Name)) rule.Group.push_back(col.Name);
      select.push_back(MakeAsOrPath(expr, alias));
      continue;
    }
    auto median = join_median(stmt, rule, col.Name, col.Fun, path, join_format_);
    if (!median) return fail(median.error());
    // An empty alias means the function is not MEDIAN, and the column path stays as it is.
    if (!median->empty()) expr = *median;
    auto e = CreateFunExp(stmt, col.Fun, expr);
    if (!e) return fail(e.error());
    select.push_back(MakeAsOrPath(*e, alias));
  }
  return {};
}

}  // namespace cache_connector::abstract_sql_builder
