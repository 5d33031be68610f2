// The base type of each result column follows the value the client delivers for it, per client.

#include <gtest/gtest.h>

#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using common::ColumnType;

namespace {

// One SQL expression and the base type its result column must get. The expression is pasted into a
// select, so it has to be valid in the dialect of the client under test.
struct TypeCase {
  const char* expr;
  ColumnType want;
};

// Describes each expression as a one-column query. A failed ASSERT leaves check at once and skips
// the remaining cases, while a wrong type is recorded by EXPECT and the loop goes on.
void check(tools::db::Conn& conn, const std::vector<TypeCase>& cases, const char* client) {
  for (const auto& c : cases) {
    auto cols =
        sql_helpers::GetColumnsByQuery(::tools::testing::test_ctx(), conn, std::string("select ") + c.expr + " as v");
    ASSERT_TRUE(cols.has_value()) << client << " " << c.expr << ": " << cols.error().what();
    ASSERT_EQ(cols->size(), 1u);
    // Compared as integers, so a mismatch prints the two type numbers next to the client and the
    // expression.
    EXPECT_EQ(common::to_int(cols->front().Type), common::to_int(c.want)) << client << " " << c.expr;
  }
}

}  // namespace

// The interval case pins down that the type code decides here: going by the name, "interval"
// contains "int" and would count as a number.
TEST(ColumnsByDeliveredType, PostgreSQL) {
  tools::testing::PgDatabase db;
  auto conn = db.connect();
  check(*conn,
        {{"true", ColumnType::Boolean},
         {"1::int2", ColumnType::Number},
         {"1::int8", ColumnType::Number},
         {"1.5::float8", ColumnType::Number},
         {"1.5::numeric", ColumnType::Number},
         {"'\\x01'::bytea", ColumnType::Number},
         {"now()", ColumnType::DateTime},
         {"now()::timestamp", ColumnType::DateTime},
         {"current_date", ColumnType::DateTime},
         {"interval '1 day'", ColumnType::Text},
         {"'12:00'::time", ColumnType::Text},
         {"'x'::text", ColumnType::Text},
         {"gen_random_uuid()", ColumnType::Text},
         {"'{}'::json", ColumnType::Text}},
        "postgres");
}

// The bit literal must come out as a number, as byte strings do, while a plain string literal
// stays text.
TEST(ColumnsByDeliveredType, MariaDB) {
  tools::testing::MariaDatabase db;
  auto conn = db.connect();
  check(*conn,
        {{"cast(1 as signed)", ColumnType::Number},
         {"1.5e0", ColumnType::Number},
         {"cast(1.5 as decimal(4,2))", ColumnType::Number},
         {"b'1'", ColumnType::Number},
         {"now()", ColumnType::DateTime},
         {"curdate()", ColumnType::DateTime},
         {"cast('12:00' as time)", ColumnType::Text},
         {"'x'", ColumnType::Text}},
        "mariadb");
}

// SQLite columns are classified by declared type name, so this test needs a real table instead of
// bare expressions. The table stays empty, since describing columns needs no rows.
TEST(ColumnsByDeliveredType, SQLite) {
  tools::testing::SqliteFile file;
  auto conn = file.connect();
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(), "create table t (a REAL, b TEXT, c DATETIME, d BLOB)")
                  .has_value());
  auto cols = sql_helpers::GetColumnsByQuery(::tools::testing::test_ctx(), *conn, "select a, b, c, d from t");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ((*cols)[0].Type, ColumnType::Number);
  EXPECT_EQ((*cols)[1].Type, ColumnType::Text);
  EXPECT_EQ((*cols)[2].Type, ColumnType::DateTime);
  EXPECT_EQ((*cols)[3].Type, ColumnType::Number);
}
