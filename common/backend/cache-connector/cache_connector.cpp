#include "common/backend/cache-connector/cache_connector.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"

namespace cache_connector {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {
// Sent to PostgreSQL as the connection's application name.
constexpr const char* kApplicationName = "Kestrovane";
}  // namespace

tools::platform::Result<std::unique_ptr<EngineHandlersInterface>> CreateEngine(
    std::string_view source_type, const std::string& dsn, std::shared_ptr<tools::db::SqlLogger> logger) {
  tools::platform::Result<std::unique_ptr<EngineHandlersInterface>> engine;
  if (source_type == "sqlite") {
    engine = drivers::driver_sqlite::NewDriver(dsn, std::move(logger));
  } else if (source_type == "mysql") {
    engine = drivers::driver_mysql::NewDriver(dsn, std::move(logger));
  } else if (source_type == "postgres") {
    engine = drivers::driver_postgres::NewDriver(dsn, kApplicationName, std::move(logger));
  } else if (source_type == "clickhouse") {
    engine = drivers::driver_clickhouse::NewDriver(dsn);
  } else if (source_type == "mssql" || source_type == "questdb" || source_type == "vertica") {
    engine = fail(fmt::format("the {} cache driver is not part of this build", source_type));
  } else {
    drivers::StdLog(fmt::format("Dialect {} not support", source_type));
    return fail(common::ErrDriverNotFound());
  }
  if (!engine) return fail_wrap(engine.error(), "CreateEngine failed");
  return engine;
}

}  // namespace cache_connector
