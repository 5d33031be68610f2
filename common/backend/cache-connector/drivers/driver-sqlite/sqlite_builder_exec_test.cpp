// The dashboard rule sets built by this dialect's builder and run on a real database return the rows
// they mean.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"
#include "common/backend/cache-connector/testing/db_exec_fixture.hpp"
#include "common/backend/tools/testing/databases.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_sqlite;
using namespace cache_connector::testing;

TEST(SqliteBuilderOnServer, DashboardRulesReturnTheirRows) {
  tools::testing::SqliteFile db;
  auto conn = db.connect();
  ASSERT_TRUE(load_fixture(*conn, {"BLOB", "TEXT", "REAL", "DATETIME", "INTEGER", false}).has_value());
  const SqlLiteSqlBuilderHolder holder;
  for (const auto& d : dashboard_exec_diffs(*conn, holder, Dialect::sqlite(), Placeholder::Question, true))
    ADD_FAILURE() << d;
}
