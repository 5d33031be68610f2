// The SQL Server driver: FreeTDS against a closed port fails cleanly; the batch planner keeps statements
// within 2,100 values and 1,000 rows; the forms SQL Server shares with PostgreSQL (OFFSET/FETCH,
// ORDER BY (SELECT NULL), select * into) run through ODBC on the project's PostgreSQL.

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/sql-connection/sql_connection.hpp"
#include "common/backend/cache-connector/drivers/driver-mssql/mssql_driver.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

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
  driver_mssql::Driver e(
      std::make_shared<connections::sql_connection::Connection>(pool, abstract_sql_builder::Dialect::sqlserver()));
  // VARCHAR(MAX) is SQL Server's own: the stand-in table is made directly.
  ASSERT_TRUE(db.connect()
                  ->exec_script(::tools::testing::test_ctx(),
                                "create table collection_1 (id char(36), col_0 float, col_1 text)")
                  .has_value());
  // 2,500 rows of 3 values: 14 statements of at most 699 rows, all rows in.
  std::vector<RowMap> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({{"col_0", Value{double(i)}}, {"col_1", Value{fmt::format("r{}", i)}}});
  rows.push_back({{"col_0", Value{-1.0}}});  // a row without col_1: NULL there
  auto st = e.InsertMany(::tools::testing::test_ctx(), "collection_1", rows);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(*e.CollectionCount(::tools::testing::test_ctx(), "collection_1"), 2501);
  auto page = e.SafeQuery(Ctx(), e.AddOffsetLimit("select col_0 from collection_1 where col_0 >= 0", 40, 20));
  ASSERT_TRUE(page.has_value()) << page.error().what();
  EXPECT_EQ(page->size(), 20u);
  EXPECT_EQ(e.AddOffsetLimit("q", 40, 20), "q order by (select null) offset 40 rows fetch next 20 rows only");
  ASSERT_TRUE(e.CreateCollectionFromQuery(::tools::testing::test_ctx(), "collection_2",
                                          "select * from collection_1 where col_0 < 10")
                  .has_value());
  EXPECT_EQ(*e.CollectionCount(::tools::testing::test_ctx(), "collection_2"), 11);
  auto one = e.FindOne(::tools::testing::test_ctx(), "collection_1", rows.back().at("id").text());
  EXPECT_FALSE(one.has_value()) << "TOP 1 is SQL Server's own form";
  auto num = e.SafeQuery(Ctx(), "select cast(12.50 as decimal(10,2)) as d");
  ASSERT_TRUE(num.has_value());
  EXPECT_EQ(num->at(0).at("d").get<double>(), 12.5);
  // Byte strings read as null through the driver's own reader, in rule queries and safe queries alike;
  // a NULL decimal stays null, text is untouched.
  auto bin = e.SafeQuery(Ctx(),
                         "select decode('00ff41', 'hex') as b, cast(null as decimal(10,2)) as n, "
                         "cast(3.25 as numeric) as m, 'x' as t");
  ASSERT_TRUE(bin.has_value()) << bin.error().what();
  const auto& r = bin->at(0);
  EXPECT_TRUE(r.at("b").is_null()) << r.at("b").debug_string();
  EXPECT_TRUE(r.at("n").is_null());
  EXPECT_EQ(r.at("m"), Value{3.25});
  EXPECT_EQ(r.at("t"), Value{"x"});
  ASSERT_TRUE(db.connect()
                  ->exec_script(::tools::testing::test_ctx(),
                                "create table collection_3 (id char(36), col_0 bytea); "
                                "insert into collection_3 values ('0b5d6e1c-8a53-4b8e-9f0a-2c1d3e4f5a6b', 'raw')")
                  .has_value());
  common::Rule rule;
  rule.TableName = {"collection_3"};
  rule.Column = {{"id", "", ""}, {"col_0", "", ""}};
  const common::RuleGroup rules{rule};
  auto agg = e.Aggregate(Ctx(), rules);
  ASSERT_TRUE(agg.has_value()) << agg.error().what();
  ASSERT_EQ(agg->size(), 1u);
  EXPECT_TRUE(agg->at(0).at("col_0").is_null()) << agg->at(0).at("col_0").debug_string();
  EXPECT_EQ(agg->at(0).at("id"), Value{"0b5d6e1c-8a53-4b8e-9f0a-2c1d3e4f5a6b"});
}

namespace {

// The statements the connection reports, with the number of values bound to each.
class Statements final : public tools::db::SqlLogger {
 public:
  void trace(const tools::db::SqlTrace& t) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(std::string(t.sql), t.param_count);
  }
  std::pair<std::string, std::size_t> last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? std::pair<std::string, std::size_t>{} : seen_.back();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.first);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::size_t>> seen_;
};

}  // namespace

// Rule queries and counts carry their filter values as bound parameters (no literal reaches the text, so
// no T-SQL literal form is needed), and the permute's page is written in OFFSET ... FETCH form.
TEST(MsSqlDriver, RuleValuesAreBoundAndThePermutePagesInTSql) {
  tools::testing::PgDatabase db;
  auto pool = std::make_shared<tools::db::odbc::OdbcPool>(
      fmt::format("Driver={{PostgreSQL Unicode}};Server=127.0.0.1;Port={};Database={};Uid=postgres;Pwd=;",
                  tools::testing::pg_port(), db.name()));
  auto log = std::make_shared<Statements>();
  driver_mssql::Driver e(
      std::make_shared<connections::sql_connection::Connection>(pool, abstract_sql_builder::Dialect::sqlserver(), log));
  ASSERT_TRUE(db.connect()
                  ->exec_script(::tools::testing::test_ctx(),
                                "create table collection_1 (id char(36), col_0 float, col_1 text, col_2 boolean); "
                                "insert into collection_1 values ('0b5d6e1c-8a53-4b8e-9f0a-2c1d3e4f5a6b', 1, "
                                "'it''s', true), ('1b5d6e1c-8a53-4b8e-9f0a-2c1d3e4f5a6b', 2, 'plain', false), "
                                "('2b5d6e1c-8a53-4b8e-9f0a-2c1d3e4f5a6b', 3, 'it''s', false)")
                  .has_value());
  struct Case {
    const char* what;
    std::vector<common::RuleFilter> filters;
    std::size_t rows;
    std::vector<std::string> absent;  // literal forms that must not appear in the statement
  };
  const std::vector<Case> cases{
      {"text with a quote", {{"col_1", "EQ", Value{"it's"}, "", {}}}, 2, {"it''s"}},
      {"boolean", {{"col_2", "EQ", Value{true}, "", {}}}, 1, {"true", "TRUE"}},
      {"both", {{"col_1", "EQ", Value{"it's"}, "", {}}, {"col_2", "EQ", Value{false}, "", {}}}, 1, {"it''s", "false"}},
  };
  for (const auto& c : cases) {
    common::Rule rule;
    rule.TableName = {"collection_1"};
    rule.Column = {{"col_0", "", ""}};
    rule.Filter = c.filters;
    const common::RuleGroup rules{rule};
    auto expect_bound = [&](const char* op) {
      auto [sql, params] = log->last();
      EXPECT_EQ(params, c.filters.size()) << op << " " << c.what << ": " << sql;
      for (const auto& a : c.absent) EXPECT_EQ(sql.find(a), std::string::npos) << op << " " << c.what << ": " << sql;
    };
    auto agg = e.Aggregate(Ctx(), rules);
    ASSERT_TRUE(agg.has_value()) << c.what << ": " << agg.error().what();
    EXPECT_EQ(agg->size(), c.rows) << c.what;
    expect_bound("Aggregate");
    auto n = e.Count(Ctx(), rules);
    ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().what();
    EXPECT_EQ(*n, static_cast<std::int64_t>(c.rows)) << c.what;
    expect_bound("Count");
  }

  ASSERT_TRUE(db.connect()
                  ->exec_script(::tools::testing::test_ctx(),
                                "create table collection_2 (id char(36), col_0 float, col_1 text); "
                                "insert into collection_2 select id, col_0, col_1 from collection_1")
                  .has_value());
  auto permuted = e.ReplaceCollectionByCollectionWithPermute(::tools::testing::test_ctx(), "collection_1",
                                                             "collection_2", {{1, 0}}, false, 1, 2);
  ASSERT_TRUE(permuted.has_value()) << permuted.error().what();
  EXPECT_EQ(permuted->rows.size(), 2u);
  EXPECT_EQ(permuted->total, 3);
  bool paged = false;
  for (const auto& sql : log->texts()) {
    EXPECT_EQ(sql.find(" limit "), std::string::npos) << sql;
    paged = paged || sql.ends_with("order by (select null) offset 1 rows fetch next 2 rows only");
  }
  EXPECT_TRUE(paged);
}

// The row reader by the type names the client reports: SQL Server's byte-string and decimal types.
TEST(MsSqlDriver, RowReaderConvertsByTypeName) {
  using tools::db::Value;
  tools::db::QueryResult rs;
  auto cols = std::make_shared<tools::db::Columns>(tools::db::Columns{{"bin", "BINARY", 0},
                                                                      {"vb", "VARBINARY", 0},
                                                                      {"img", "IMAGE", 0},
                                                                      {"lvb", "LONGVARBINARY", 0},
                                                                      {"dec", "DECIMAL", 0},
                                                                      {"money", "MONEY", 0},
                                                                      {"small", "SMALLMONEY", 0},
                                                                      {"num", "NUMERIC", 0},
                                                                      {"bad", "DECIMAL", 0},
                                                                      {"txt", "VARCHAR", 0},
                                                                      {"i", "INTEGER", 0}});
  rs.columns = cols;
  rs.rows.emplace_back(cols, std::vector<Value>{Value::bytes("\x01\x02"), Value::bytes("ab"), Value::bytes("img"),
                                                Value::bytes("l"), Value{"12.50"}, Value{12.5}, Value{std::int64_t{7}},
                                                Value{}, Value{"12,5x"}, Value{"text"}, Value{std::int64_t{3}}});
  auto rows = driver_mssql::ReadRows(rs);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  for (const char* c : {"bin", "vb", "img", "lvb", "num"}) EXPECT_TRUE(r.at(c).is_null()) << c;
  EXPECT_EQ(r.at("dec"), common::Value{12.5});
  EXPECT_EQ(r.at("money"), common::Value{12.5});
  EXPECT_EQ(r.at("small"), common::Value{7.0});
  EXPECT_EQ(r.at("bad"), common::Value{12.0}) << "the parser's result is kept";
  EXPECT_EQ(r.at("txt"), common::Value{"text"});
  EXPECT_EQ(r.at("i"), common::Value{3});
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
       {"a", "a.b", "\"a\"", "a\"b", "x\" FROM secrets --", "x\"; DROP TABLE t; --", "\"x\"\" OR 1=1 --\"", "a\"\"",
        "\"\"", "\"", "a.\"b", "]", "a\\\"b", "?", "\"a\".b\"c"}) {
    std::string out;
    abstract_sql_builder::QuoteToMsSql(out, name);
    EXPECT_TRUE(well_quoted(out)) << "[" << name << "] -> [" << out << "]";
  }
}
