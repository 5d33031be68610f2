// The dashboard rule sets built by this dialect's builder and run on a real database return the rows
// they mean.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/db_exec_fixture.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"
#include "common/backend/tools/testing/databases.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_sqlite;

TEST(SqliteBuilderOnServer, DashboardRulesReturnTheirRows) {
  tools::testing::SqliteFile db;
  auto conn = db.connect();
  ASSERT_TRUE(load_fixture(*conn, {"BLOB", "TEXT", "REAL", "DATETIME", "INTEGER", false}).has_value());
  const SqlLiteSqlBuilderHolder holder;
  const auto expected = dashboard_expected(true);
  for (const auto& set : dashboard_rules()) {
    const Expected* want = nullptr;
    for (const auto& e : expected)
      if (e.name == set.name) want = &e;
    ASSERT_NE(want, nullptr) << set.name;
    auto rows = holder.MapperBuild(Statement(Dialect::sqlite()), set.rules);
    auto count = holder.MapperBuildCount(Statement(Dialect::sqlite()), set.rules);
    if (!rows) {
      // Only the median is refused, and by both front doors.
      EXPECT_EQ(set.name, "median") << rows.error().what();
      EXPECT_FALSE(count.has_value());
      continue;
    }
    auto got = query_rows(*conn, *rows, Placeholder::Question);
    ASSERT_TRUE(got.has_value()) << set.name << ": " << got.error().what();
    EXPECT_EQ(*got, want->rows) << set.name;
    auto n = query_rows(*conn, *count, Placeholder::Question);
    ASSERT_TRUE(n.has_value()) << set.name << ": " << n.error().what();
    EXPECT_EQ(*n, TextRows{{std::to_string(want->count)}}) << set.name;
  }
}
