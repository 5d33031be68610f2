/*
 * Groups a flat listing of columns into one Table per schema and name, using a map from the joined
 * key to the table's position in the result.
 */
#include "common/backend/cache-connector/sql-helpers/custom_scheme.hpp"

#include <unordered_map>

#include <fmt/format.h>

namespace cache_connector::sql_helpers {

std::vector<common::Table> CustomSchemeToTable(const std::vector<CustomSchemeTableList>& rows) {
  std::vector<common::Table> tables;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& r : rows) {
    const auto key = fmt::format("{}.{}", r.TableSchema, r.TableName);
    // A new key gets the position its table is about to take; a known key keeps its earlier one.
    auto [it, fresh] = index.try_emplace(key, tables.size());
    if (fresh) tables.push_back(common::Table{r.TableName, r.TableSchema, {}});
    tables[it->second].Columns.push_back(common::TableColumn{r.ColumnName, r.DataType});
  }
  return tables;
}

}  // namespace cache_connector::sql_helpers
