/*
 * Turns a calculation into the column list of one or more cache rules, using the cascade of
 * variables from script.cpp. Each stored source column is selected by its path and named with its
 * variable's key, the same key under which the argument lists later look for the value. A local
 * dataset yields one rule, a joined one a rule per join, each holding only the variables whose
 * source belongs to that join. The page is set last, on all rules alike.
 */
#include "manager/backend/internal/services/calculate-column-service/rules.hpp"

#include <algorithm>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::calculate_column_service {

namespace se = ::tools::server_errors;
namespace cc = ::cache_connector::common;
using ::tools::platform::fail_wrap;

namespace {

bool in_join_columns(std::uint64_t id, const std::vector<models::DatasetJoinColumn>& columns) {
  return std::any_of(columns.begin(), columns.end(), [id](const auto& c) { return c.ColumnId == id; });
}

Status append_variables(cc::Rule& rule, const models::Dataset& dataset, const models::CalculateColumn& calculate,
                        const std::vector<models::DatasetJoinColumn>* join_columns) {
  auto variables = GetAllUsedVariablesCascade(calculate, dataset);
  if (!variables)
    return fail_wrap(variables.error(),
                     "calculate_column_service service ruleAppendVariables getAllUsedVariablesCascade failed");
  const auto by_id = dataset.GetColumnById();
  for (const auto& v : *variables) {
    const std::uint64_t source_id = v.VariableColumnId.value_or(0);
    // Tested before the virtual check: a source that belongs to another join is left to that
    // join's rule, so its value is not selected twice.
    if (join_columns && !in_join_columns(source_id, *join_columns)) continue;
    auto it = by_id.find(source_id);
    if (it == by_id.end()) return std::unexpected(se::BadRequest("variable column not found in dataset").error());
    // Such a column has no stored values to select; the cascade has already listed the variables
    // it is computed from.
    if (IsVirtualColumn(*it->second)) continue;
    rule.Column.push_back({it->second->Path, VariableToKey(v), ""});
  }
  return {};
}

}  // namespace

Result<cc::RuleGroup> BuildRuleVariables(std::int64_t limit, std::int64_t offset, const models::Dataset& dataset,
                                         const models::CalculateColumn& calculate) {
  cc::RuleGroup rules;
  if (dataset.Local) {
    cc::Rule rule;
    rule.TableName = {dataset.Local->CollectionName};
    KV_CHECK(append_variables(rule, dataset, calculate, nullptr));
    rule.Column.push_back({"id", "id", ""});
    rule.Sort = {{"id", cc::kOrderAsc}};
    rules.push_back(std::move(rule));
  } else {
    for (std::size_t i = 0; i < dataset.Join.size(); ++i) {
      const auto& join = dataset.Join[i];
      cc::Rule rule;
      rule.TableName = {join.Metadata.CurrentCollection};
      // The first entry is the base table and has nothing to join to, so its join fields stay
      // unset.
      if (i > 0) {
        rule.JoinTable = std::vector<std::string>{join.Metadata.JoinTablePath};
        rule.JoinType = join.JoinType;
        rule.JoinColumn = join.Metadata.JoinColumnPath;
        rule.ForeignKey = join.Metadata.ForeignKeyPath;
      }
      KV_CHECK(append_variables(rule, dataset, calculate, &join.Columns));
      // A fixed order by id keeps successive pages from overlapping or leaving rows out.
      rule.Sort = {{"id", cc::kOrderAsc}};
      rules.push_back(std::move(rule));
    }
  }
  SetRulesPage(rules, limit, offset);
  return rules;
}

// Changes only limit and offset, so a group built once can be reused for the next page: limit 1000
// with offset 2000 skips the first 2000 rows.
void SetRulesPage(cc::RuleGroup& rules, std::int64_t limit, std::int64_t offset) {
  for (auto& r : rules) {
    r.Limit = limit;
    r.Offset = offset;
  }
}

}  // namespace manager::internal::services::calculate_column_service
