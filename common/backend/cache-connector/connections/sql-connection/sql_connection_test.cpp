// The sql-connection over ODBC on the project's PostgreSQL (PostgreSQL ODBC driver).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/sql-connection/sql_connection.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::connections;
using common::ColumnType;
using common::Value;

namespace {

// Members are built in declaration order, so db exists before conn asks it for a name, and conn is
// destroyed before db.
struct OdbcPg {
  // fmt turns the doubled braces into single ones, giving "Driver={PostgreSQL Unicode};".
  // BoolsAsChar=0 keeps the driver from reporting booleans as character columns, which the Boolean
  // check on column b depends on.
  OdbcPg()
      : conn(std::make_shared<tools::db::odbc::OdbcPool>(
                 fmt::format("Driver={{PostgreSQL Unicode}};Server=127.0.0.1;Port={};Database={};Uid=postgres;Pwd=;"
                             "BoolsAsChar=0;",
                             tools::testing::pg_port(), db.name())),
             abstract_sql_builder::Dialect::postgres()) {}
  tools::testing::PgDatabase db;
  sql_connection::Connection conn;
};

}  // namespace

TEST(SqlConnection, StatementsColumnsAndTransactions) {
  OdbcPg pg;
  auto& c = pg.conn;
  ASSERT_TRUE(c.Exec(Ctx(), "create table t (id text, n float8, ts timestamp, b boolean)").has_value());
  // The four marks are bound in order, giving rows (a, 1.5) and (b, 2.0) with ts and b left null.
  // The row counts further down start from these two rows.
  ASSERT_TRUE(
      c.Exec(Ctx(), "insert into t (id, n) values (?, ?), (?, ?)", {Value{"a"}, Value{1.5}, Value{"b"}, Value{2.0}})
          .has_value());
  ASSERT_TRUE(c.Exec(Ctx(), "delete from t where id in ?", {Value{common::TextList{"x", "y"}}}).has_value())
      << "a list argument becomes a parenthesised list";

  auto cols = c.GetQueryColumns(::tools::testing::test_ctx(), "select * from t");
  ASSERT_TRUE(cols.has_value()) << cols.error().what();
  ASSERT_EQ(cols->size(), 4u) << "the probe of an empty result still gives its columns";
  EXPECT_EQ((*cols)[1].Type, ColumnType::Number);
  EXPECT_EQ((*cols)[2].Type, ColumnType::DateTime);
  EXPECT_EQ((*cols)[3].Type, ColumnType::Boolean);
  EXPECT_EQ((*cols)[0].Type, ColumnType::Text);

  EXPECT_TRUE(c.IsQuerySafe(::tools::testing::test_ctx(), "select * from t").has_value());
  EXPECT_FALSE(c.IsQuerySafe(::tools::testing::test_ctx(), "select * from missing").has_value());
  // The refusal must also leave t in place, since the later steps still read it.
  EXPECT_FALSE(c.IsQuerySafe(::tools::testing::test_ctx(), "select 1; drop table t").has_value());
  // This query is itself active while it runs, so the "not like" filter keeps it from counting its
  // own session.
  auto open = c.RawQuery(Ctx(),
                         "select count(*) as n from pg_stat_activity where datname = current_database() and "
                         "state = 'active' and query not like '%pg_stat_activity%'");
  ASSERT_TRUE(open.has_value());
  // A failed scan becomes -1, so it cannot pass for a count of 0.
  EXPECT_EQ(ScanCount(*open).value_or(-1), 0) << "no statement stays open after IsQuerySafe";

  auto failed = c.Transaction(::tools::testing::test_ctx(), [](ConnectionInterface& tx) -> Status {
    if (auto st = tx.Exec(Ctx(), "delete from t"); !st) return st;
    EXPECT_EQ(tx.Close(Ctx()).error().what(), "Dont close transaction connection");
    EXPECT_FALSE(
        tx.Transaction(::tools::testing::test_ctx(), [](ConnectionInterface&) -> Status { return {}; }).has_value());
    // Returning an error is what makes Transaction roll back, and the same error must reach the
    // caller.
    return tools::platform::fail("handler failed");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "handler failed");
  EXPECT_EQ(c.RawQuery(Ctx(), "select id from t")->size(), 2u) << "the handler's delete was rolled back";
  // This handler returns success, so its delete is committed: of the two rows only b remains.
  ASSERT_TRUE(c.Transaction(::tools::testing::test_ctx(), [](ConnectionInterface& tx) {
                 return tx.Exec(Ctx(), "delete from t where id = 'a'");
               }).has_value());
  EXPECT_EQ(c.RawQuery(Ctx(), "select id from t")->size(), 1u);
}
