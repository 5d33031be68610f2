// The QuestDB driver on its stand-in: the project's PostgreSQL over the same wire protocol, with symbol as
// a domain over text (and double over float8) and a tables() function. Forms PostgreSQL lacks (limit a, b; rename
// table; ADD INDEX) are checked by text.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/drivers/driver-questdb/questdb_driver.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using common::Value;

// Takes one collection through creation, a partly failing insert, update, clearing and drop. Each
// step relies on the rows left by the one before, so their order matters.
TEST(QuestDbDriver, RowsAndTablesOnTheStandIn) {
  tools::testing::PgDatabase db;
  // These must exist before CreateCollection, whose statement uses SYMBOL and DOUBLE as type
  // names; PostgreSQL folds the unquoted names to lower case and so finds the domains.
  ASSERT_TRUE(
      db.connect()
          ->exec_script(::tools::testing::test_ctx(),
                        "CREATE DOMAIN symbol AS text; CREATE DOMAIN double AS float8;"
                        "CREATE FUNCTION tables() RETURNS TABLE(name text) LANGUAGE sql AS "
                        "$$ SELECT table_name::text FROM information_schema.tables WHERE table_schema = 'public' $$")
          .has_value());
  auto opened = driver_questdb::NewDriver(db.dsn());
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  auto& e = **opened;
  EXPECT_EQ(e.AddOffsetLimit("q", 20, 10), "q limit 20, 30");
  // 8 is not one of the handled column types, so this exercises the fallback after the switch.
  EXPECT_EQ(e.GetAliasColumn(static_cast<ColumnType>(8)), "SYMBOL");
  auto created = e.CreateCollection(::tools::testing::test_ctx(), "collection_1",
                                    {{"col_0", ColumnType::Number}, {"col_1", ColumnType::Text}});
  ASSERT_TRUE(created.has_value()) << created.error().what();
  // Mixes both quote kinds with backslashes and ends in one, which would swallow the closing quote
  // if the server took backslash as an escape.
  const std::string tricky = "it's \\' a \"q\" \\";
  // The middle row names a column the table lacks, so it alone fails, with a good row on either
  // side to show that the batch goes on after an error.
  std::vector<RowMap> rows{{{"col_0", Value{1.0}}, {"col_1", Value{tricky}}},
                           {{"col_0", Value{2.0}}, {"nope", Value{1.0}}},
                           {{"col_0", Value{3.0}}, {"col_1", Value{"c"}}}};
  auto st = e.InsertMany(::tools::testing::test_ctx(), "collection_1", rows);
  ASSERT_FALSE(st.has_value());
  // The bracket marks the joined error text of InsertMany, as opposed to a single insert's
  // message.
  EXPECT_EQ(st.error().what().front(), '[');
  EXPECT_EQ(*e.CollectionCount(::tools::testing::test_ctx(), "collection_1"), 2) << "the other rows stay";
  auto back = e.SafeQuery(Ctx(), "select col_1 from collection_1 where col_0 = 1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at(0).at("col_1").text(), tricky) << "literals written by the dialect's writer read back exactly";
  // The id is read from the caller's own row, where InsertMany left the generated value; the test
  // never supplied one.
  ASSERT_TRUE(
      e.UpdateOne(::tools::testing::test_ctx(), "collection_1", rows[2].at("id").text(), {{"col_1", Value{"x'y"}}})
          .has_value());
  EXPECT_EQ(e.SafeQuery(Ctx(), "select col_1 from collection_1 where col_0 = 3")->at(0).at("col_1").text(), "x'y");
  ASSERT_TRUE(e.ClearColumn(::tools::testing::test_ctx(), "collection_1", "col_1").has_value());
  EXPECT_TRUE(e.SafeQuery(Ctx(), "select col_1 from collection_1 where col_0 = 3")->at(0).at("col_1").is_null());
  auto cols = e.GetQueryColumns(::tools::testing::test_ctx(), "select * from collection_1");
  ASSERT_TRUE(cols.has_value());
  // The columns come back as id, col_0, col_1, so index 1 is the one created as DOUBLE.
  EXPECT_EQ((*cols)[1].Type, ColumnType::Number);
  EXPECT_TRUE(common::is_error(e.DeleteOne(::tools::testing::test_ctx(), "collection_1", "x").error(),
                               common::ErrMethodNotSupport()));
  EXPECT_TRUE(common::is_error(e.OverriddenCollection(Ctx(), "a", "b", {}, {}).error(), common::ErrMethodNotSupport()));
  auto total = e.SafeQuery(Ctx(), "select count(*) from tables()");
  ASSERT_TRUE(total.has_value()) << total.error().what();
  // Just collection_1 is counted, as domains and functions are not tables; the check has to come
  // before the drop.
  EXPECT_EQ(*connections::ScanCount(*total), 1);
  ASSERT_TRUE(e.Drop(::tools::testing::test_ctx(), "collection_1").has_value());
  e.Disconnect();
}
