// The MySQL driver's own operations on MariaDB: declarations, the table listing (sys is listed) and the
// override pairing of 3 rows over 5.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/drivers/driver-mysql/mysql_driver.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using common::Value;

TEST(MySqlDriver, DeclarationsListingAndOverride) {
  tools::testing::MariaDatabase db;
  auto opened = driver_mysql::NewDriver(db.dsn(), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  auto& e = **opened;
  EXPECT_EQ(e.Quote("a`b"), "`a``b`");
  // 65,535 / (9 + 1) rounds down to 6,553 rows, which bind 65,530 values; one more row would need
  // 65,540.
  EXPECT_EQ(driver_mysql::InsertBatchRows(9), 6553u);
  ASSERT_TRUE(
      e.CreateCollection(::tools::testing::test_ctx(), "collection_1", {{"col_0", ColumnType::Boolean}}).has_value());
  auto decl = e.SafeQuery(Ctx(),
                          "select column_name as n, column_type as t, column_default as d from "
                          "information_schema.columns where table_schema = database() and table_name = "
                          "'collection_1' order by ordinal_position");
  ASSERT_TRUE(decl.has_value()) << decl.error().what();
  // The id column that CreateCollection adds by itself, followed by col_0.
  ASSERT_EQ(decl->size(), 2u);
  EXPECT_EQ(decl->at(0).at("t").text(), "varchar(36)");
  // The statement writes UUID(), but MariaDB reports the default in lower case.
  EXPECT_NE(decl->at(0).at("d").text().find("uuid()"), std::string::npos) << decl->at(0).at("d").text();
  // Only the type name is compared, because the server may append a display width, as in
  // tinyint(4).
  EXPECT_EQ(decl->at(1).at("t").text().substr(0, 7), "tinyint");

  // Other tests create and drop tables on the shared server meanwhile: a table made or dropped between the
  // listing's two reads (the count, the page) makes them differ, so such a listing is read again.
  auto all = e.TableList(::tools::testing::test_ctx(), {0, 100000});
  for (int attempt = 0; attempt < 5 && all && static_cast<std::int64_t>(all->first.size()) != all->second; ++attempt)
    all = e.TableList(::tools::testing::test_ctx(), {0, 100000});
  ASSERT_TRUE(all.has_value()) << all.error().what();
  bool sys = false, ours = false;
  for (const auto& t : all->first) {
    sys = sys || t.Scheme == "sys";
    // The schema is checked too, since another database on the server may also hold a
    // collection_1.
    ours = ours || (t.Scheme == db.name() && t.Name == "collection_1" && t.Columns.size() == 2);
  }
  EXPECT_TRUE(sys) << "the sys schema is not excluded";
  EXPECT_TRUE(ours);
  EXPECT_EQ(static_cast<std::int64_t>(all->first.size()), all->second);
  std::size_t paged = 0;
  // A limit of 2 must give two whole tables, however many columns they have. The retries cover a
  // table dropped while the page is being read.
  for (int attempt = 0; attempt < 5 && paged != 2; ++attempt) {
    auto two = e.TableList(::tools::testing::test_ctx(), {0, 2});
    ASSERT_TRUE(two.has_value());
    paged = two->first.size();
  }
  EXPECT_EQ(paged, 2u);

  for (auto [name, n] : {std::pair{"collection_3", 3}, std::pair{"collection_5", 5}}) {
    ASSERT_TRUE(e.CreateCollection(::tools::testing::test_ctx(), name, {{"col_0", ColumnType::Number}}).has_value());
    std::vector<RowMap> rows;
    // No id is given, so the rows carry only col_0, with the values 0 to n - 1.
    for (int i = 0; i < n; ++i) rows.push_back({{"col_0", Value{double(i)}}});
    ASSERT_TRUE(e.InsertMany(::tools::testing::test_ctx(), name, rows).has_value());
  }
  // The left join yields 3 pairs and the right join adds the 2 rows of collection_5 that have no
  // partner, hence 5. The limit of 100 is above that, so the page holds the whole result and its
  // size equals the total.
  auto page = e.OverriddenCollection(Ctx(), "collection_3", "collection_5", {{0, 0}}, {.Limit = 100});
  ASSERT_TRUE(page.has_value()) << page.error().what();
  EXPECT_EQ(page->total, 5);
  EXPECT_EQ(page->rows.size(), 5u);
  e.Disconnect();
}
