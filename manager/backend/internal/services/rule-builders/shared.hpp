#pragma once
// What both builders share: the key counter, table mode, the default paging and the column steps.

#include "manager/backend/internal/services/rule-builders/rule_builders.hpp"

namespace manager::internal::services::rule_builders::detail {

// Hands out "1", "2", ...; a key taken and not needed is given back.
class Keys {
 public:
  std::string next() { return std::to_string(++index_); }
  void give_back() { --index_; }

 private:
  int index_ = 0;
};

// "table" or empty: nothing aggregated or grouped.
inline bool table_mode(const mc::DataOption& option) { return option.method.empty() || option.method == "table"; }

// The option's, else the request's, else 0 / 100 for the method "table" exactly, else none.
std::optional<std::int64_t> default_offset(const mc::DataOption& option, const AggregateScheme& query);
std::optional<std::int64_t> default_limit(const mc::DataOption& option, const AggregateScheme& query);

bool is_unsaved_calculated(const models::Column& column);

// The block column (or, for an unsaved calculated column, each variable's column under its variable key)
// into the rule, with its function, group and select entries.
Status add_column_for_block(const std::string& key, const Columns& columns, bool table_mode, cc::Rule& rule,
                            const mc::DataOptionBlock& block, const mc::DataOptionBlockColumn& entry,
                            const models::Column& column);
// Outside table mode a function word the cache store does not know fails the option (400 "aggregate
// function not supported"): it is never left to the SQL builder, which would read the plain column.
Status add_rule_and_group_column_for_block(const std::string& block_fn, bool table_mode, cc::Rule& rule,
                                           const mc::DataOptionBlockColumn& entry, const models::Column& column,
                                           const std::string& key);
// The column without aggregation (an unsaved calculated column: its variables' stored columns).
Status add_column_for_table(const std::string& key, cc::Rule& rule, const Columns& columns,
                            const models::Column& column);

// One sort's column into the rule unless the rule has it already (the key then given back); never selected.
Status add_sort_column(Keys& keys, bool table_mode, cc::Rule& rule, const mc::AggregationSort& sort,
                       const models::Column& column);

}  // namespace manager::internal::services::rule_builders::detail
