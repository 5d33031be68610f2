#pragma once

// The cache engine factory: opens an engine by its dialect name on a DSN.
//
//   auto engine = cache_connector::CreateEngine("sqlite", "dataset.db", mapper_log);
//   if (!engine) return fail_wrap(engine.error(), "...");
//   (*engine)->CreateCollection(ctx, "collection_1700000000123456789", columns);

#include <memory>
#include <string>
#include <string_view>

#include "common/backend/cache-connector/drivers/engine.hpp"
#include "common/backend/tools/db/sql_logger.hpp"

namespace cache_connector {

using drivers::EngineHandlersInterface;

// The seven dialect names, exactly (case-sensitive): "mssql", "mysql", "sqlite", "questdb", "vertica",
// "postgres", "clickhouse". Any other name writes "Dialect <name> not support" to the standard log and
// gives "Driver not found"; a driver that cannot open gives its error wrapped with "CreateEngine failed".
// logger receives the database clients' statement log (may be null). The drivers' settings are those of
// the environment (EngineSettings::FromEnvironment).
tools::platform::Result<std::unique_ptr<EngineHandlersInterface>> CreateEngine(
    std::string_view source_type, const std::string& dsn, std::shared_ptr<tools::db::SqlLogger> logger);

// Settings of the drivers that need more than a DSN.
struct EngineSettings {
  std::string vertica_odbc_driver = "Vertica";  // the ODBC driver name (or path) of the Vertica client
  std::string mssql_odbc_driver = "FreeTDS";    // the ODBC driver of SQL Server
  // The ODBC driver names set for the process (KV_VERTICA_ODBC_DRIVER, KV_MSSQL_ODBC_DRIVER), the settings
  // the SQL plug-ins read too (connections/dsn.hpp).
  static EngineSettings FromEnvironment();
};
tools::platform::Result<std::unique_ptr<EngineHandlersInterface>> CreateEngine(
    std::string_view source_type, const std::string& dsn, std::shared_ptr<tools::db::SqlLogger> logger,
    const EngineSettings& settings);

}  // namespace cache_connector
