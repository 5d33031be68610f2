// The SQL Server driver: FreeTDS against a closed port fails cleanly; the batch planner keeps statements
// within 2,100 values and 1,000 rows; the forms SQL Server shares with PostgreSQL (OFFSET/FETCH,
// ORDER BY (SELECT NULL), select * into) run through ODBC on the project's PostgreSQL.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/sql-connection/sql_connection.hpp"
#include "common/backend/cache-connector/drivers/driver-mssql/mssql_driver.hpp"
#include "common/backend/tools/testing/databases.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using common::Value;

TEST(MsSqlDriver, AClosedPortFailsCleanly) {
  auto e = driver_mssql::NewDriver("sqlserver://sa:Secret%3Bpw@127.0.0.1:1?database=db");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().what().find("Secret"), std::string::npos) << e.error().what();
  EXPECT_NE(e.error().what().find("open mapper connection failed"), std::string::npos) << e.error().what();
}

TEST(MsSqlDriver, BatchPlannerStaysWithinTheServerLimits) {
  struct Case {
    std::size_t columns, rows;
  };
  for (auto c : std::vector<std::size_t>{1, 2, 3, 10, 11, 2099, 2100, 5000}) {
    const auto b = driver_mssql::InsertBatchRows(c);
    EXPECT_GE(b, 1u) << c;
    EXPECT_LE(b, 1000u) << c;
    if (c < 2100) {
      EXPECT_LT(b * c, 2100u) << c;
    }
  }
  EXPECT_EQ(driver_mssql::InsertBatchRows(1), 1000u);
  EXPECT_EQ(driver_mssql::InsertBatchRows(11), 190u);
}

TEST(MsSqlDriver, SharedFormsRunOverOdbcOnPostgres) {
  tools::testing::PgDatabase db;
  auto pool = std::make_shared<tools::db::odbc::OdbcPool>(
      fmt::format("Driver={{PostgreSQL Unicode}};Server=127.0.0.1;Port={};Database={};Uid=postgres;Pwd=;",
                  tools::testing::pg_port(), db.name()));
  driver_mssql::Driver e(std::make_shared<connections::sql_connection::Connection>(
      pool, abstract_sql_builder::Dialect::sqlserver()));
  // VARCHAR(MAX) is SQL Server's own: the stand-in table is made directly.
  ASSERT_TRUE(db.connect()->exec_script("create table collection_1 (id char(36), col_0 float, col_1 text)").has_value());
  // 2,500 rows of 3 values: 14 statements of at most 699 rows, all rows in.
  std::vector<RowMap> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({{"col_0", Value{double(i)}}, {"col_1", Value{fmt::format("r{}", i)}}});
  rows.push_back({{"col_0", Value{-1.0}}});  // a row without col_1: NULL there
  auto st = e.InsertMany("collection_1", rows);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(*e.CollectionCount("collection_1"), 2501);
  auto page = e.SafeQuery(Ctx(), e.AddOffsetLimit("select col_0 from collection_1 where col_0 >= 0", 40, 20));
  ASSERT_TRUE(page.has_value()) << page.error().what();
  EXPECT_EQ(page->size(), 20u);
  EXPECT_EQ(e.AddOffsetLimit("q", 40, 20), "q order by (select null) offset 40 rows fetch next 20 rows only");
  ASSERT_TRUE(e.CreateCollectionFromQuery("collection_2", "select * from collection_1 where col_0 < 10").has_value());
  EXPECT_EQ(*e.CollectionCount("collection_2"), 11);
  auto one = e.FindOne("collection_1", rows.back().at("id").text());
  EXPECT_FALSE(one.has_value()) << "TOP 1 is SQL Server's own form";
  auto num = e.SafeQuery(Ctx(), "select cast(12.50 as decimal(10,2)) as d");
  ASSERT_TRUE(num.has_value());
  EXPECT_EQ(num->at(0).at("d").get<double>(), 12.5);
}

namespace {

// True when text is one or more double-quoted parts ("" inside a part) joined by dots, nothing else.
bool well_quoted(const std::string& text) {
  std::size_t i = 0;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    ++i;
    for (;;) {
      if (i >= text.size()) return false;
      if (text[i] == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
  }
}

}  // namespace

// SQL Server names: whatever a request sends, the quoted form is quoted parts only (a name already in
// double quotes stays as it is; a dotted path is quoted part by part).
TEST(MsSqlQuoting, HostileNamesStayQuotedParts) {
  for (const std::string name :
       {"a", "a.b", "\"a\"", "a\"b", "x\" FROM secrets --", "x\"; DROP TABLE t; --", "\"x\"\" OR 1=1 --\"",
        "a\"\"", "\"\"", "\"", "a.\"b", "]", "a\\\"b", "?", "\"a\".b\"c"}) {
    std::string out;
    abstract_sql_builder::QuoteToMsSql(out, name);
    EXPECT_TRUE(well_quoted(out)) << "[" << name << "] -> [" << out << "]";
  }
}
