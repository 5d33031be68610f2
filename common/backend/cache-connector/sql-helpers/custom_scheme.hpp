#pragma once

// One row of a schema listing (schema, table, column, data type) and its fold into Table records.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/common/table.hpp"

namespace cache_connector::sql_helpers {

struct CustomSchemeTableList {
  std::string TableSchema;  // key "table_schema"
  std::string TableName;    // key "table_name"
  std::string ColumnName;   // key "column_name"
  std::string DataType;     // key "data_type"
};

inline void to_json(nlohmann::json& j, const CustomSchemeTableList& r) {
  j = {{"table_schema", r.TableSchema},
       {"table_name", r.TableName},
       {"column_name", r.ColumnName},
       {"data_type", r.DataType}};
}

// Tables in the order of their first rows, keyed by "schema.table", each with its columns in row order.
std::vector<common::Table> CustomSchemeToTable(const std::vector<CustomSchemeTableList>& rows);

}  // namespace cache_connector::sql_helpers
