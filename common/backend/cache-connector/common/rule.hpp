#pragma once

// The query model: a query is a RuleGroup, one Rule per table taking part. Names inside the model are
// bare identifiers as the database knows them; quoting them is the SQL builder's task.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/cache-connector/common/value.hpp"

namespace cache_connector::common {

// -1 sorts descending; every other value ascending.
using OrderDirection = int;
inline constexpr OrderDirection kOrderDesc = -1;
inline constexpr OrderDirection kOrderAsc = 1;

struct RuleSort {
  std::string Name;  // a column that also stands among the rule's Column entries
  OrderDirection Direction = kOrderAsc;
};

struct RuleColumn {
  std::string Name;  // column of the rule's table
  std::string As;    // alias; empty: none
  std::string Fun;   // AVG SUM MAX MIN FIRST LAST COUNT COUNT_DISTINCT MEDIAN DISTINCT (exact, upper case)
};

// The action of a condition no row meets; it needs no column or value. A filter that cannot be applied as
// it was stored stands as this one, so it can only narrow a result.
inline constexpr const char* kActionNoRows = "NO_ROWS";

struct RuleFilter {
  std::string Name;               // column filtered on; empty in a pure group
  std::string Action;             // operator word, any case
  common::Value Value;            // null: no value
  std::string Logical;            // "OR" (any case) connects with OR, anything else with AND
  std::vector<RuleFilter> Child;  // non-empty: a nested group
  // The table of Name, as the rule naming that table gives it, when it is not the table of the rule holding
  // the filter (a condition on a joined table); unset: the rule's own table.
  std::optional<std::vector<std::string>> Table;
};

struct Rule {
  std::vector<std::string> TableName;                 // [collection] or [schema, table]
  std::optional<std::string> ForeignKey;              // joined rule: column of this table
  std::optional<std::vector<std::string>> JoinTable;  // joined rule: table compared against
  std::optional<std::string> JoinColumn;              // joined rule: column of JoinTable
  std::optional<std::string> JoinType;                // INNER, FULL OUTER, RIGHT OUTER; else LEFT
  std::vector<std::string> Group;
  std::vector<RuleColumn> Column;
  std::vector<RuleSort> Sort;
  std::vector<RuleFilter> Filter;
  std::vector<std::string> Select;  // names an outer query selects from the result
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Offset;
};

// The first rule names the main table; every further rule one joined table.
using RuleGroup = std::vector<Rule>;

}  // namespace cache_connector::common
