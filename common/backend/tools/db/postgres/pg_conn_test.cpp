#include <gtest/gtest.h>

#include <cmath>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace tools::db;
using namespace tools::db::postgres;
using namespace std::chrono;

class PgConnTest : public ::testing::Test {
 protected:
  tools::testing::PgDatabase db;
  std::unique_ptr<PgConn> c = db.connect();
};

TEST_F(PgConnTest, CopyFromLoadsEveryKindWithEscapes) {
  ASSERT_TRUE(
      c->exec_script(::tools::testing::test_ctx(),
                     "CREATE TABLE bulk (id int, name text, score float8, ok boolean, raw bytea, at timestamptz)"));
  Time t = time_point_cast<nanoseconds>(sys_days(2023y / 7 / 1)) + hours(12) + microseconds(7);
  std::vector<std::vector<Value>> rows;
  rows.push_back({1, "tab\there", 1.5, true, Value::bytes(std::string("\x00\\\xff", 3)), t});
  rows.push_back({2, "line\nbreak\\N \\ back\r", Value(), false, Value(), Value()});
  rows.push_back({3, "\\N", -0.25, Value(), Value::bytes(""), t});
  for (int i = 4; i <= 1000; ++i) rows.push_back({i, "n" + std::to_string(i), double(i), true, Value(), t});
  auto n = c->copy_from("bulk", {"id", "name", "score", "ok", "raw", "at"}, rows);
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(*n, 1000);

  auto rs =
      c->query(::tools::testing::test_ctx(), "SELECT id, name, score, ok, raw, at FROM bulk WHERE id <= 3 ORDER BY id");
  ASSERT_TRUE(rs) << rs.error().what();
  ASSERT_EQ(rs->rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    for (size_t k = 0; k < rows[i].size(); ++k) EXPECT_EQ(rs->rows[i][k], rows[i][k]) << "row " << i << " col " << k;
}

TEST_F(PgConnTest, CopyFailuresLeaveTheConnectionUsable) {
  ASSERT_TRUE(
      c->exec_script(::tools::testing::test_ctx(), "CREATE TABLE bulk (id int PRIMARY KEY, name text NOT NULL)"));
  auto dup = c->copy_from("bulk", {"id", "name"}, std::vector<std::vector<Value>>{{1, "a"}, {1, "b"}});
  ASSERT_FALSE(dup);
  ASSERT_NE(find_db_error(dup.error()), nullptr);
  EXPECT_EQ(find_db_error(dup.error())->sqlstate, "23505");
  auto short_row = c->copy_from("bulk", {"id", "name"}, std::vector<std::vector<Value>>{{2}});
  ASSERT_FALSE(short_row);
  int calls = 0;
  auto aborted = c->copy_from("bulk", {"id", "name"}, [&](std::vector<Value>& row) -> tools::platform::Result<bool> {
    if (++calls == 3) return tools::platform::fail("source failed");
    row = {calls, "x"};
    return true;
  });
  ASSERT_FALSE(aborted);
  EXPECT_NE(aborted.error().what().find("source failed"), std::string::npos);
  // Quoted names: a hostile table name is an identifier, not SQL.
  EXPECT_FALSE(c->copy_from("bulk (id) FROM STDIN; DROP TABLE bulk; --", {"id"}, std::vector<std::vector<Value>>{}));
  auto count = c->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM bulk");
  ASSERT_TRUE(count) << count.error().what();
  EXPECT_EQ(count->get<int64_t>("n").value(), 0);
}

TEST_F(PgConnTest, ResultTypesByOid) {
  auto r = c->query_row(
      ::tools::testing::test_ctx(),
      "SELECT 1::int2 AS a, 2::int4 AS b, 12345678901234567890::numeric AS big, '{\"k\": [1, 2]}'::jsonb AS j,"
      " '2024-03-04'::date AS d, '00000000-0000-0000-0000-000000000001'::uuid AS u, ARRAY[1,2]::int8[] AS arr,"
      " 'NaN'::float8 AS nan, 1.25::float4 AS f4, '1 day'::interval AS iv");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->find("a")->kind(), Value::Kind::Int);
  EXPECT_EQ(r->find("b")->kind(), Value::Kind::Int);
  EXPECT_EQ(*r->find("big"), Value("12345678901234567890"));
  EXPECT_EQ(r->get<uint64_t>("big").value(), 12345678901234567890ull);
  EXPECT_EQ(*r->find("j"), Value(R"({"k": [1, 2]})"));
  EXPECT_EQ(r->get<Time>("d").value(), Time(sys_days(2024y / 3 / 4)));
  EXPECT_EQ(*r->find("u"), Value("00000000-0000-0000-0000-000000000001"));
  EXPECT_EQ(*r->find("arr"), Value("{1,2}"));
  EXPECT_TRUE(std::isnan(r->get<double>("nan").value()));
  EXPECT_DOUBLE_EQ(r->get<double>("f4").value(), 1.25);
  std::vector<std::string> types;
  for (const auto& col : r->columns()) types.push_back(col.db_type);
  EXPECT_EQ(types, (std::vector<std::string>{"INT2", "INT4", "NUMERIC", "JSONB", "DATE", "UUID", "_INT8", "FLOAT8",
                                             "FLOAT4", "INTERVAL"}));
  // A type without a built-in name is looked up once.
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), "CREATE TYPE mood AS ENUM ('happy', 'sad')"));
  auto e = c->query_row(::tools::testing::test_ctx(), "SELECT 'sad'::mood AS m");
  ASSERT_TRUE(e) << e.error().what();
  EXPECT_EQ(e->columns()[0].db_type, "MOOD");
  EXPECT_EQ(*e->find("m"), Value("sad"));
}

TEST_F(PgConnTest, ParametersMeetTheirColumnTypes) {
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(),
                             "CREATE TABLE p (j jsonb, n numeric, ts timestamp, i int4, t text, u bigint)"));
  Time t = sys_days(2022y / 12 / 31) + hours(23);
  auto ins = c->exec(::tools::testing::test_ctx(), "INSERT INTO p VALUES (?, ?, ?, ?, ?, ?)",
                     {R"({"a":1})", "1.50", t, int64_t(7), 7, uint64_t(9)});
  ASSERT_TRUE(ins) << ins.error().what();
  auto r = c->query_row(::tools::testing::test_ctx(),
                        "SELECT j->>'a' AS a, n, ts, i, t, u FROM p WHERE i = ? AND u = ?", {7, uint64_t(9)});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*r->find("a"), Value("1"));
  EXPECT_EQ(*r->find("n"), Value("1.50"));
  EXPECT_EQ(r->get<Time>("ts").value(), t) << "timestamp without zone holds the UTC wall time";
  EXPECT_EQ(*r->find("t"), Value("7"));
  EXPECT_FALSE(c->exec(::tools::testing::test_ctx(), "INSERT INTO p (t) VALUES (?)", {std::string("nul\0byte", 8)}))
      << "NUL cannot travel in text";
}

TEST_F(PgConnTest, PoolReplacesALostConnection) {
  auto pool = db.pool({.max_open = 1, .max_idle = 1});
  auto pid = pool->query_row(::tools::testing::test_ctx(), "SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(pid) << pid.error().what();
  ASSERT_TRUE(
      c->exec(::tools::testing::test_ctx(), "SELECT pg_terminate_backend(?::int)", {pid->get<int64_t>("pid").value()}));
  auto lost = pool->query_row(::tools::testing::test_ctx(), "SELECT 1 AS one");
  EXPECT_FALSE(lost) << "the statement on the killed connection fails";
  auto again = pool->query_row(::tools::testing::test_ctx(), "SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_NE(again->get<int64_t>("pid").value(), pid->get<int64_t>("pid").value());
}

TEST(PgConnOpen, BadDsnIsAnErrorWithTheServerText) {
  auto c = PgConn::open("host=127.0.0.1 port=" + std::to_string(tools::testing::pg_port()) +
                        " user=postgres dbname=no_such_db_kv connect_timeout=5");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().what().find("no_such_db_kv"), std::string::npos) << c.error().what();
}

// libpq's texts for malformed connection strings quote them; the password never reaches the error.
TEST(PgConnOpen, MalformedDsnErrorsHideThePassword) {
  for (const char* dsn : {"postgresql://u:PW-4711@[::1/x", "host=h password:PW-4711", "host=h password='PW-4711",
                          "postgresql://u:PW-4711@127.0.0.1:99999/x", "host=h\tpassword=PW-4711 sslmode=bogus"}) {
    auto c = PgConn::open(dsn);
    ASSERT_FALSE(c) << dsn;
    EXPECT_EQ(c.error().what().find("PW-4711"), std::string::npos) << c.error().what();
    EXPECT_NE(c.error().what().find("db postgres open failed"), std::string::npos) << c.error().what();
  }
}
