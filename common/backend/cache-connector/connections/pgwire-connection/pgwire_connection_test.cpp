// The pgwire-connection over one PostgreSQL connection: transactions, the transaction-bound refusals,
// the column probe and its base types.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/connections/pgwire-connection/pgwire_connection.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::connections;
using common::ColumnType;
using common::Value;

TEST(PgWireConnection, TransactionsRefusalsAndColumns) {
  tools::testing::PgDatabase db;
  pgwire_connection::Connection c(db.connect());
  ASSERT_TRUE(c.Exec(Ctx(), "create table t (id text, n float8, ts timestamp, b boolean, i interval)").has_value());
  ASSERT_TRUE(c.Exec(Ctx(), "insert into t (id, n) values (?, ?)", {Value{"a"}, Value{1.0}}).has_value());

  auto failed = c.Transaction(::tools::testing::test_ctx(), [](ConnectionInterface& tx) -> Status {
    if (auto st = tx.Exec(Ctx(), "delete from t"); !st) return st;
    EXPECT_EQ(tx.Close(Ctx()).error().what(), "Dont close transaction connection");
    EXPECT_EQ(tx.GetQueryColumns(::tools::testing::test_ctx(), "select * from t").error().what(), "Not implemented");
    EXPECT_FALSE(
        tx.Transaction(::tools::testing::test_ctx(), [](ConnectionInterface&) -> Status { return {}; }).has_value());
    return tools::platform::fail("handler failed");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "handler failed");
  EXPECT_EQ(c.RawQuery(Ctx(), "select id from t")->size(), 1u) << "rolled back";

  auto cols = c.GetQueryColumns(::tools::testing::test_ctx(), "select * from t where false");
  ASSERT_TRUE(cols.has_value()) << cols.error().what();
  ASSERT_EQ(cols->size(), 5u) << "the probe gives the columns of an empty result";
  EXPECT_EQ((*cols)[0].Type, ColumnType::Text);
  EXPECT_EQ((*cols)[1].Type, ColumnType::Number);
  EXPECT_EQ((*cols)[2].Type, ColumnType::DateTime);
  EXPECT_EQ((*cols)[3].Type, ColumnType::Boolean);
  EXPECT_FALSE(c.IsQuerySafe(::tools::testing::test_ctx(), "select * from missing").has_value());
  EXPECT_FALSE(c.IsQuerySafe(::tools::testing::test_ctx(), "select 1) t; drop table t; --").has_value());
  EXPECT_TRUE(c.Close(Ctx()).has_value());
  EXPECT_TRUE(c.Close(Ctx()).has_value()) << "closing again is no error";
  EXPECT_FALSE(c.RawQuery(Ctx(), "select 1").has_value());
}
