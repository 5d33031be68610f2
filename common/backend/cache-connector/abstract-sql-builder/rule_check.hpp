#pragma once

// Checks the names of a RuleGroup that come from outside (columns, groups, sorts, filters, join columns)
// against the known columns of each table, before they reach SQL. Quoting already keeps a name from
// changing a statement; this check turns a wrong name into a clear error instead of a database error.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/backend/cache-connector/common/rule.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace cache_connector::abstract_sql_builder {

// Table path (parts joined by ".") -> its column names.
using KnownColumns = std::map<std::string, std::set<std::string>, std::less<>>;

// "unknown table <path>" or "unknown column <name> in table <path>" for the first offending name.
// Aliases named by Select and sorts on names that are no rule column are not checked (the builder uses
// only quoted aliases there, or ignores the sort).
tools::platform::Status CheckRuleNames(const common::RuleGroup& rules, const KnownColumns& known);

}  // namespace cache_connector::abstract_sql_builder
