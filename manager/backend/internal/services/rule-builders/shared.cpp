/*
 * Fills a cache-store rule one column at a time: a step appends to the rule's Column list and,
 * outside table mode, possibly to Group, under a key the caller passes in or, for sorts, one drawn
 * from the shared key counter. Block columns go in before sort columns, since a sort looks for its
 * column among those already in the rule. An unsaved calculated column is replaced by the columns
 * its variables read, under variable keys. The steps change the rule in place, so after an error
 * it may hold only part of its entries.
 */
#include "manager/backend/internal/services/rule-builders/shared.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::rule_builders {

using ::tools::platform::Error;

namespace {
// The cast to unsigned char matters: std::toupper is undefined for a negative char, which a
// non-ASCII byte may be.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The function words of the query model, GROUP and none.
Status known_function(const std::string& fn) {
  // The match is exact and upper case, so callers pass the word through upper first: "sum" has to
  // arrive as "SUM".
  static const std::set<std::string, std::less<>> kKnown = {
      "", "GROUP", "AVG", "SUM", "MAX", "MIN", "FIRST", "LAST", "COUNT", "COUNT_DISTINCT", "MEDIAN", "DISTINCT"};
  if (kKnown.contains(fn)) return {};
  return std::unexpected(::tools::server_errors::BadRequest("aggregate function not supported").error());
}
}  // namespace

// No sort list gives nullopt, while a list whose entries are all skipped gives an empty vector. A
// column id that is 0 or not in columns is passed over without an error.
std::optional<std::vector<cc::RuleSort>> MakeSort(const std::optional<std::vector<mc::AggregationSort>>& sorts,
                                                  const Columns& columns) {
  if (!sorts) return std::nullopt;
  std::vector<cc::RuleSort> out;
  for (const auto& s : *sorts) {
    auto it = columns.find(s.column_id);
    if (s.column_id == 0 || it == columns.end()) continue;
    // Only "asc", in whatever letter case, sorts ascending; an empty or unknown direction falls to
    // descending.
    out.push_back({it->second.Path, upper(s.direction) == "ASC" ? cc::kOrderAsc : cc::kOrderDesc});
  }
  return out;
}

namespace detail {

std::optional<std::int64_t> default_offset(const mc::DataOption& option, const AggregateScheme& query) {
  // An explicit 0 counts as set, because the test is whether the optional holds a value. An empty
  // method is table mode too, yet it gets no default here.
  if (option.offset) return option.offset;
  if (query.offset) return query.offset;
  if (option.method == "table") return 0;
  return std::nullopt;
}

std::optional<std::int64_t> default_limit(const mc::DataOption& option, const AggregateScheme& query) {
  if (option.limit) return option.limit;
  if (query.limit) return query.limit;
  if (option.method == "table") return 100;
  return std::nullopt;
}

bool is_unsaved_calculated(const models::Column& column) { return calculate_column_service::IsVirtualColumn(column); }

Status add_rule_and_group_column_for_block(const std::string& block_fn, bool table_mode, cc::Rule& rule,
                                           const mc::DataOptionBlockColumn& entry, const models::Column& column,
                                           const std::string& key) {
  std::string fn;
  if (!table_mode) {
    // The column's own function wins over the block's: block "sum" with column "max" gives "MAX",
    // and with an empty column function "SUM". The word is checked before the rule is touched.
    fn = upper(entry.agg_fn.empty() ? block_fn : entry.agg_fn);
    KV_CHECK(known_function(fn));
  }
  if (!table_mode && (upper(block_fn) == "GROUP" || upper(entry.agg_fn) == "GROUP")) rule.Group.push_back(column.Path);
  rule.Column.push_back({column.Path, key, fn});
  rule.Select.push_back(key);
  return {};
}

namespace {

// The variables of an unsaved calculated column into the rule, each under its variable key. A variable that
// reads another unsaved column has no stored values: that column's own variables go in instead, and the
// calculation computes it from them before the column that reads it. path: the unsaved columns being
// expanded, to refuse a column that reaches itself.
Status add_variables(const std::string& block_fn, bool table_mode, cc::Rule& rule, const Columns& columns,
                     const models::Column& column, std::vector<std::uint64_t>& path) {
  for (const auto& v : column.Calculate->Variables) {
    auto it = v.VariableColumnId ? columns.find(*v.VariableColumnId) : columns.end();
    if (it == columns.end())
      return std::unexpected(
          Error(fmt::format("column for variable not found id: {}", v.VariableColumnId.value_or(0))));
    if (is_unsaved_calculated(it->second)) {
      // With path {7}, a variable reading unsaved column 9 makes it {7, 9}; if 9 in turn reads 7,
      // the id is found here and the recursion ends with an error instead of running on forever.
      if (std::find(path.begin(), path.end(), it->first) != path.end())
        return std::unexpected(::tools::server_errors::BadRequest(
                                   fmt::format("reference cycle not allowed. other column alredy references on "
                                               "column {}",
                                               it->first))
                                   .error());
      path.push_back(it->first);
      KV_CHECK(add_variables(block_fn, table_mode, rule, columns, it->second, path));
      // Only the current chain stays in path, so two sibling variables may both read the same
      // unsaved column without being taken for a cycle.
      path.pop_back();
      continue;
    }
    const std::string key = calculate_column_service::VariableToKey(v);
    // A nested column read by two columns of the option brings its variables once.
    if (path.size() > 1 &&
        std::any_of(rule.Column.begin(), rule.Column.end(), [&](const cc::RuleColumn& c) { return c.As == key; }))
      continue;
    // The variable's own function takes the place of a column function, so an empty one falls back
    // to the block's.
    mc::DataOptionBlockColumn variable_entry;
    variable_entry.agg_fn = v.AggregationFunc;
    KV_CHECK(add_rule_and_group_column_for_block(block_fn, table_mode, rule, variable_entry, it->second, key));
  }
  return {};
}

}  // namespace

Status add_column_for_block(const std::string& key, const Columns& columns, bool table_mode, cc::Rule& rule,
                            const mc::DataOptionBlock& block, const mc::DataOptionBlockColumn& entry,
                            const models::Column& column) {
  if (!is_unsaved_calculated(column))
    return add_rule_and_group_column_for_block(block.agg_fn, table_mode, rule, entry, column, key);
  // The path starts with the column itself, so a variable that reads its own column is refused at
  // the first step.
  std::vector<std::uint64_t> path{column.Base.Id};
  return add_variables(block.agg_fn, table_mode, rule, columns, column, path);
}

Status add_column_for_table(const std::string& key, cc::Rule& rule, const Columns& columns,
                            const models::Column& column) {
  if (!is_unsaved_calculated(column)) {
    rule.Column.push_back({column.Path, key, ""});
    return {};
  }
  for (const auto& v : column.Calculate->Variables) {
    auto it = v.VariableColumnId ? columns.find(*v.VariableColumnId) : columns.end();
    if (it == columns.end())
      return std::unexpected(
          Error(fmt::format("column for variable not found id: {}", v.VariableColumnId.value_or(0))));
    // The single-dataset builder calls this for every column of the dataset, so a nested unsaved
    // column adds its stored variables on its own turn.
    if (is_unsaved_calculated(it->second)) continue;
    rule.Column.push_back({it->second.Path, calculate_column_service::VariableToKey(v), ""});
  }
  return {};
}

Status add_sort_column(Keys& keys, bool table_mode, cc::Rule& rule, const mc::AggregationSort& sort,
                       const models::Column& column) {
  const std::string fn = table_mode || sort.agg_fn.empty() ? std::string() : upper(sort.agg_fn);
  KV_CHECK(known_function(fn));
  const std::string key = keys.next();
  // Without a function, an entry for the same path will do; with one, the function must match too.
  // If the rule holds the path with "SUM", a sort without a function reuses it and a sort by "max"
  // adds a second entry.
  const bool present = std::any_of(rule.Column.begin(), rule.Column.end(), [&](const cc::RuleColumn& c) {
    return c.Name == column.Path && (fn.empty() || c.Fun == fn);
  });
  if (present) {
    // This works because no other key was drawn since next(): a returned "3" is handed out again
    // as the next "3".
    keys.give_back();
    return {};
  }
  if (!table_mode && fn == "GROUP") rule.Group.push_back(column.Path);
  rule.Column.push_back({column.Path, key, fn});
  return {};
}

}  // namespace detail
}  // namespace manager::internal::services::rule_builders
