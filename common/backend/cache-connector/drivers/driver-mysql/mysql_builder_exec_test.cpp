// The dashboard rule sets built by this dialect's builder and run on a real database return the rows
// they mean.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_builder.hpp"
#include "common/backend/cache-connector/testing/db_exec_fixture.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_mysql;
using namespace cache_connector::testing;

TEST(MySqlBuilderOnServer, DashboardRulesReturnTheirRows) {
  tools::testing::MariaDatabase db;
  auto conn = db.connect();
  ASSERT_TRUE(load_fixture(*conn, {"varchar(36)", "TEXT", "FLOAT", "DATETIME", "TINYINT", false}).has_value());
  const MySqlSqlBuilderHolder holder;
  for (const auto& d : dashboard_exec_diffs(*conn, holder, Dialect::mysql(), Placeholder::Question, true))
    ADD_FAILURE() << d;
}

// The text front door writes values as literals; with backslash escapes on (MariaDB's default), values
// holding backslashes and quotes are read back exactly and cannot end the literal early. The live path
// binds them.
TEST(MySqlBuilderOnServer, LiteralsReadBackExactly) {
  tools::testing::MariaDatabase db;
  auto conn = db.connect();
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(), "CREATE TABLE t (id varchar(36) PRIMARY KEY, c TEXT)")
                  .has_value());
  const std::string tricky = "back\\slash 'q'\n";
  ASSERT_TRUE(
      conn->exec(::tools::testing::test_ctx(), "INSERT INTO t (id, c) VALUES (?, ?), (?, ?)", {"k1", tricky, "k2", "x"})
          .has_value());
  const MySqlSqlBuilderHolder holder;
  struct Case {
    std::string value;
    TextRows ids;
  };
  for (const auto& c :
       std::vector<Case>{{tricky, {{"k1"}}}, {"x' OR 1=1 -- ", {}}, {"x\\' OR 1=1 -- ", {}}, {"x", {{"k2"}}}}) {
    Rule r = table("t");
    r.Column = {{"id", "", ""}};
    r.Filter = {filter("c", "EQ", c.value)};
    r.Sort = {{"id", 1}};
    auto text = holder.Build("mysql", {r});
    ASSERT_TRUE(text.has_value());
    auto rs = conn->query_native(::tools::testing::test_ctx(), *text);
    ASSERT_TRUE(rs.has_value()) << *text << ": " << rs.error().what();
    TextRows got;
    for (const auto& row : rs->rows) got.push_back({cell_text(row.values()[0])});
    EXPECT_EQ(got, c.ids) << *text;
    auto live = query_rows(*conn, *holder.MapperBuild(Statement(Dialect::mysql()), {r}), Placeholder::Question);
    EXPECT_EQ(*live, c.ids) << c.value;
  }
}
