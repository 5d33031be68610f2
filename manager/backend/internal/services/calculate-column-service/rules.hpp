#pragma once
// The rules that read a calculated column's stored variable values from the dataset's table(s), page by
// page in id order: for a local dataset one rule over its current table with the row ids; for a joined
// dataset one rule per join (no ids). Virtual source columns get no rule column: the cascade computes them.

#include <cstdint>
#include <optional>

#include "common/backend/cache-connector/common/rule.hpp"
#include "manager/backend/internal/services/calculate-column-service/script.hpp"

namespace manager::internal::services::calculate_column_service {

Result<::cache_connector::common::RuleGroup> BuildRuleVariables(std::int64_t limit, std::int64_t offset,
                                                                const models::Dataset& dataset,
                                                                const models::CalculateColumn& calculate);

// Moves every rule of the group to the page.
void SetRulesPage(::cache_connector::common::RuleGroup& rules, std::int64_t limit, std::int64_t offset);

}  // namespace manager::internal::services::calculate_column_service
