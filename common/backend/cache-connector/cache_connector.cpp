#include "common/backend/cache-connector/cache_connector.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-mssql/mssql_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-questdb/questdb_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-vertica/vertica_driver.hpp"

namespace cache_connector {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {
// Sent to PostgreSQL as the connection's application name.
constexpr const char* kApplicationName = "Kestrovane";
}  // namespace

tools::platform::Result<std::unique_ptr<EngineHandlersInterface>> CreateEngine(
    std::string_view source_type, const std::string& dsn, std::shared_ptr<tools::db::SqlLogger> logger) {
  return CreateEngine(source_type, dsn, std::move(logger), EngineSettings::FromEnvironment());
}

EngineSettings EngineSettings::FromEnvironment() {
  EngineSettings s;
  s.vertica_odbc_driver = connections::VerticaOdbcDriver();
  s.mssql_odbc_driver = connections::MssqlOdbcDriver();
  return s;
}

tools::platform::Result<std::unique_ptr<EngineHandlersInterface>> CreateEngine(
    std::string_view source_type, const std::string& dsn, std::shared_ptr<tools::db::SqlLogger> logger,
    const EngineSettings& settings) {
  tools::platform::Result<std::unique_ptr<EngineHandlersInterface>> engine;
  if (source_type == "sqlite") {
    engine = drivers::driver_sqlite::NewDriver(dsn, std::move(logger));
  } else if (source_type == "mysql") {
    engine = drivers::driver_mysql::NewDriver(dsn, std::move(logger));
  } else if (source_type == "postgres") {
    engine = drivers::driver_postgres::NewDriver(dsn, kApplicationName, std::move(logger));
  } else if (source_type == "clickhouse") {
    engine = drivers::driver_clickhouse::NewDriver(dsn);
  } else if (source_type == "vertica") {
    engine = drivers::driver_vertica::NewDriver(dsn, settings.vertica_odbc_driver);
  } else if (source_type == "mssql") {
    engine = drivers::driver_mssql::NewDriver(dsn, settings.mssql_odbc_driver);
  } else if (source_type == "questdb") {
    engine = drivers::driver_questdb::NewDriver(dsn);
  } else {
    drivers::StdLog(fmt::format("Dialect {} not support", source_type));
    return fail(common::ErrDriverNotFound());
  }
  if (!engine) return fail_wrap(engine.error(), "CreateEngine failed");
  return engine;
}

}  // namespace cache_connector
