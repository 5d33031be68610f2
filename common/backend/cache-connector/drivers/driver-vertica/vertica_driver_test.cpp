// The Vertica driver through ODBC against the stand-in: the project's PostgreSQL with a v_catalog schema
// of views, reached through the PostgreSQL ODBC driver under the driver-name setting.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/drivers/driver-vertica/vertica_driver.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using abstract_sql_builder::fixtures::filter;
using abstract_sql_builder::fixtures::table;
using common::Value;

namespace {

// Owns one fresh database and an engine opened on it. The constructor prepares the catalog views
// first, over a connection of its own, and then opens the engine through NewDriver.
struct VerticaStandIn {
  VerticaStandIn() {
    auto c = db.connect();
    // TableList reads these two views. Limiting them to the public schema keeps system tables out,
    // so totals count the test's own collections; the casts turn the information_schema types into
    // plain text.
    auto st = c->exec_script(
        ::tools::testing::test_ctx(),
        "CREATE SCHEMA v_catalog;"
        "CREATE VIEW v_catalog.tables AS SELECT table_schema::text, table_name::text FROM information_schema.tables "
        "WHERE table_schema = 'public';"
        "CREATE VIEW v_catalog.columns AS SELECT table_schema::text, table_name::text, column_name::text, "
        "data_type::text FROM information_schema.columns WHERE table_schema = 'public'");
    // Setup errors are recorded without stopping, as a constructor cannot use the fatal ASSERT
    // macros; the test checks engine before using it.
    if (!st) ADD_FAILURE() << st.error().what();
    auto e = driver_vertica::NewDriver(
        fmt::format("vertica://postgres:@127.0.0.1:{}/{}", tools::testing::pg_port(), db.name()), "PostgreSQL Unicode");
    if (!e) ADD_FAILURE() << e.error().what();
    else engine = std::move(*e);
  }
  tools::testing::PgDatabase db;
  // Declared after db and so destroyed before it: the engine goes while the database object is
  // still alive.
  std::unique_ptr<EngineHandlersInterface> engine;
};

}  // namespace

// The steps build on each other in one database: later counts and texts depend on the rows that
// earlier steps wrote, so their order matters.
TEST(VerticaDriver, StatementsTransactionsListingAndRuleQueries) {
  VerticaStandIn v;
  ASSERT_TRUE(v.engine);
  auto& e = *v.engine;
  // 9 matches no case of the switch and falls through to the text type.
  EXPECT_EQ(e.GetAliasColumn(static_cast<ColumnType>(9)), "VARCHAR(65000)");
  // The keys are given as a, id, b but come out as a, b, id, because the row map orders them.
  auto [ins, vals] = driver_vertica::getStmtInsert("t", {{"a", Value{1.0}}, {"id", Value{"x"}}, {"b", Value{"y"}}});
  EXPECT_EQ(ins, "INSERT INTO t (a, b, id) VALUES (?, ?, ?)");
  EXPECT_EQ(vals.size(), 3u);
  EXPECT_EQ(driver_vertica::getStmtUpdate("t", "i", {}).first, "");

  auto created = e.CreateCollection(::tools::testing::test_ctx(), "collection_1",
                                    {{"col_0", ColumnType::Number}, {"col_1", ColumnType::Text}});
  ASSERT_TRUE(created.has_value()) << created.error().what();
  std::vector<RowMap> rows{{{"col_0", Value{1.0}}, {"col_1", Value{"it's"}}},
                           {{"col_0", Value{2.0}}, {"col_1", Value{"b"}}},
                           {{"col_0", Value{3.0}}, {"col_1", Value{"c"}}}};
  auto st = e.InsertMany(::tools::testing::test_ctx(), "collection_1", rows);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  // The third row's key is a valid name, so it passes the check up front and fails only in the
  // store, after two rows were inserted in the open transaction. The count of 3 shows that those
  // two were undone.
  std::vector<RowMap> bad{{{"col_0", Value{4.0}}}, {{"col_0", Value{5.0}}}, {{"nope", Value{6.0}}}};
  EXPECT_FALSE(e.InsertMany(::tools::testing::test_ctx(), "collection_1", bad).has_value());
  EXPECT_EQ(*e.CollectionCount(::tools::testing::test_ctx(), "collection_1"), 3)
      << "a failing row leaves none of its call";
  EXPECT_TRUE(common::is_error(e.CreateIndex(::tools::testing::test_ctx(), "collection_1", "col_0").error(),
                               common::ErrMethodNotSupport()));

  // The ids are read back from rows, where InsertMany put them. The empty middle entry is skipped,
  // so that row keeps "b", which the sorted query below relies on.
  st = e.UpdateMany(
      ::tools::testing::test_ctx(), "collection_1",
      {rows[0].at("id").text(), rows[1].at("id").text(), rows[2].at("id").text()},
      {{{{"col_1", ColumnType::Text}, Value{"first"}}}, {}, {{{"col_1", ColumnType::Text}, Value{"third"}}}});
  ASSERT_TRUE(st.has_value()) << st.error().what();
  // The length check comes before any statement, so the made-up ids never reach the store.
  EXPECT_EQ(e.UpdateMany(::tools::testing::test_ctx(), "collection_1", {"a", "b"}, {{}, {}, {}}).error().what(),
            "ids and rows are different lengths");

  common::Rule r = table("collection_1");
  r.Column = {{"col_1", "", ""}};
  // col_0 >= 2 leaves the second and third rows, whose texts are now "b" and "third"; Count with
  // the same rule has to agree on 2.
  r.Filter = {filter("col_0", "GTE", 2.0)};
  r.Sort = {{"col_1", common::kOrderAsc}};
  auto agg = e.Aggregate(Ctx(), {r});
  ASSERT_TRUE(agg.has_value()) << agg.error().what();
  ASSERT_EQ(agg->size(), 2u);
  EXPECT_EQ(agg->at(0).at("col_1").text(), "b");
  EXPECT_EQ(agg->at(1).at("col_1").text(), "third");
  EXPECT_EQ(*e.Count(Ctx(), {r}), 2);

  ASSERT_TRUE(e.CreateCollection(::tools::testing::test_ctx(), "collection_2",
                                 {{"col_0", ColumnType::Number}, {"col_1", ColumnType::Text}})
                  .has_value());
  std::vector<RowMap> five;
  for (int i = 0; i < 5; ++i) five.push_back({{"col_0", Value{double(i)}}, {"col_1", Value{"x"}}});
  ASSERT_TRUE(e.InsertMany(::tools::testing::test_ctx(), "collection_2", five).has_value());
  // Three rows pair up by number and the two left over from collection_2 are added. The limit of
  // 100 lies above the total, so paging cannot hide a row.
  auto page = e.OverriddenCollection(Ctx(), "collection_1", "collection_2", {{0, 0}}, {.Limit = 100});
  ASSERT_TRUE(page.has_value()) << page.error().what();
  EXPECT_EQ(page->total, 5) << "3 rows over 5 give 5";

  // Skips collection_1 and takes one table. The total stays 2, since it ignores the page, and the
  // 3 columns are id plus the two declared ones, which shows that the limit counts tables rather
  // than columns.
  auto tables = e.TableList(::tools::testing::test_ctx(), {1, 1});
  ASSERT_TRUE(tables.has_value()) << tables.error().what();
  EXPECT_EQ(tables->second, 2);
  ASSERT_EQ(tables->first.size(), 1u);
  EXPECT_EQ(tables->first[0].Name, "collection_2");
  EXPECT_EQ(tables->first[0].Columns.size(), 3u);
  ASSERT_TRUE(e.DeleteOne(::tools::testing::test_ctx(), "collection_1", rows[0].at("id").text()).has_value());
  // Three rows were there, and one was deleted by its generated id.
  EXPECT_EQ(*e.CollectionCount(::tools::testing::test_ctx(), "collection_1"), 2);
  e.Disconnect();
}
