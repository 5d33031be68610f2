// The ODBC class against the project's PostgreSQL through the PostgreSQL ODBC driver, and FreeTDS
// against a closed port.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/db/odbc/odbc_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace tools::db;
using namespace tools::db::odbc;
using tools::platform::Ctx;

namespace {

// Doubled braces are fmt's escape, so the driver name arrives as {PostgreSQL Unicode}.
// BoolsAsChar=0 keeps the driver from reporting booleans as character data, which the bool checks
// below depend on.
std::string pg_odbc(const tools::testing::PgDatabase& db) {
  return fmt::format(
      "Driver={{PostgreSQL Unicode}};Server=127.0.0.1;Port={};Database={};Uid=postgres;Pwd=;BoolsAsChar=0;",
      tools::testing::pg_port(), db.name());
}

}  // namespace

TEST(OdbcConn, BoundParametersTypedRowsAndTransactions) {
  tools::testing::PgDatabase db;
  auto c = OdbcConn::open(pg_odbc(db));
  ASSERT_TRUE(c.has_value()) << c.error().what();
  auto& conn = **c;
  ASSERT_TRUE(conn.exec(Ctx(), "CREATE TABLE t (id integer, name text, f double precision, b boolean, ts timestamp)")
                  .has_value());
  // Holds a quote, a statement end, a comment marker, a backslash, a newline and a non-ASCII
  // letter: spliced into the SQL text or converted with loss, it would not compare equal further
  // down.
  const std::string tricky = "x'); DROP TABLE t; -- \\ \"q\" \n é";
  auto n = conn.exec(Ctx(), "INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                     {int64_t{1}, tricky, 2.5, true, Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}}});
  ASSERT_TRUE(n.has_value()) << n.error().what();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(conn.exec(Ctx(), "INSERT INTO t (id, name) VALUES (?, ?)", {int64_t{2}, nullptr}).has_value());
  auto rs = conn.query(Ctx(), "SELECT id, name, f, b, ts FROM t WHERE id >= ? ORDER BY id", {int64_t{1}});
  ASSERT_TRUE(rs.has_value()) << rs.error().what();
  ASSERT_EQ(rs->size(), 2u);
  // A failed ASSERT ends the test here, before the lines below dereference what get_if returns.
  for (std::size_t i = 0; i < 4; ++i) ASSERT_FALSE(rs->rows[0][i].is_null()) << i;
  ASSERT_NE(rs->rows[0][3].get_if<bool>(), nullptr) << (*rs->columns)[3].db_type;
  EXPECT_EQ(*rs->rows[0][0].get_if<int64_t>(), 1);
  EXPECT_EQ(*rs->rows[0][1].get_if<std::string>(), tricky);
  EXPECT_EQ(*rs->rows[0][2].get_if<double>(), 2.5);
  EXPECT_EQ(*rs->rows[0][3].get_if<bool>(), true);
  EXPECT_NE(rs->rows[0][4].get_if<Time>(), nullptr);
  // The second row was inserted with a null name, which has to come back as null and not as an
  // empty string.
  EXPECT_TRUE(rs->rows[1][1].is_null());
  EXPECT_EQ((*rs->columns)[0].db_type, "INTEGER");

  auto cols = conn.describe("SELECT * FROM t WHERE 1 = 0");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->size(), 5u);

  ASSERT_TRUE(conn.begin().has_value());
  // The refused begin must leave the first transaction open, since the DELETE and the rollback
  // below run inside it.
  EXPECT_FALSE(conn.begin().has_value()) << "no nested transactions";
  ASSERT_TRUE(conn.exec(Ctx(), "DELETE FROM t").has_value());
  ASSERT_TRUE(conn.rollback().has_value());
  EXPECT_EQ(conn.query(Ctx(), "SELECT id FROM t")->size(), 2u);

  auto bad = conn.query(Ctx(), "SELECT * FROM missing_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().what().find("missing_table"), std::string::npos);
  // A failed statement outside a transaction must not cost the connection.
  EXPECT_TRUE(conn.ping(::tools::testing::test_ctx()).has_value());
}

TEST(OdbcConn, AnEndingContextCancelsTheStatement) {
  tools::testing::PgDatabase db;
  auto c = OdbcConn::open(pg_odbc(db));
  ASSERT_TRUE(c.has_value()) << c.error().what();
  auto [ctx, cancel] = Ctx().with_cancel();
  // Cancels from a second thread while this one is blocked in query; the jthread joins when the
  // test leaves its scope.
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = (*c)->query(ctx, "SELECT pg_sleep(60)");
  ASSERT_FALSE(r.has_value());
  // Far below the 60 seconds of pg_sleep, so passing means the statement was interrupted and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.error().is<tools::platform::ContextCanceled>()) << r.error().what();
  EXPECT_TRUE((*c)->ping(::tools::testing::test_ctx()).has_value()) << "usable after the cancel";
}

TEST(OdbcConn, FreeTdsAgainstAClosedPortFailsCleanlyWithoutThePassword) {
  auto c = OdbcConn::open("Driver={FreeTDS};Server=127.0.0.1;Port=1;Database=x;Uid=sa;Pwd=SecretPw1;TDS_Version=7.4;");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().what().find("SecretPw1"), std::string::npos) << c.error().what();
  // The key keeps its spelling and only its value changes: PWD=abc becomes PWD=xxxxx.
  EXPECT_EQ(redact_connection_string("Driver={x};Uid=sa;PWD=abc;Server=h"), "Driver={x};Uid=sa;PWD=xxxxx;Server=h");
}
