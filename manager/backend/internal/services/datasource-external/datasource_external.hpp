#pragma once
// The data sources a dataset may read straight from: those of the five SQL plug-ins, paged.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "common/backend/db-connector/tx/db_handle.hpp"

namespace manager::internal::services::datasource_external {

// "postgres-source", "clickhouse-source", "mysql-source", "mssql-source", "vertica-source".
const std::vector<std::string>& SqlPlugins();

// On query (a restriction of the rows, run on db), the SQL plug-ins' rows of datasource: the page by
// order_by (one of the columns of datasource, else a 400 validation error of order_by; empty: create_date DESC)
// and the total of matching rows.
::tools::platform::Result<std::pair<std::vector<models::Datasource>, std::int64_t>> List(
    const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& db, const ::db_connector::Query& query,
    std::int64_t offset, std::int64_t limit, const std::string& order_by, const std::string& order_direction);

}  // namespace manager::internal::services::datasource_external
