// The dashboard rule sets built by this dialect's builder and run on a real database return the rows
// they mean.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_builder.hpp"
#include "common/backend/cache-connector/testing/db_exec_fixture.hpp"
#include "common/backend/tools/testing/databases.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_postgres;
using namespace cache_connector::testing;

TEST(PostgresBuilderOnServer, DashboardRulesReturnTheirRows) {
  tools::testing::PgDatabase db;
  auto conn = db.connect();
  ASSERT_TRUE(load_fixture(*conn, {"text", "text", "double precision", "timestamp", "boolean", true}).has_value());
  const PostgresSqlBuilderHolder holder;
  for (const auto& d : dashboard_exec_diffs(*conn, holder, Dialect::postgres(), Placeholder::Dollar, false))
    ADD_FAILURE() << d;
}
