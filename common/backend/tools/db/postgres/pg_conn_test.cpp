#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cmath>

#include <fmt/format.h>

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

class PgStatementCacheTest : public ::testing::Test {
 protected:
  tools::testing::PgDatabase db;
  std::unique_ptr<PgConn> open(PgOptions o = {.cache_statements = true}) {
    auto c = PgConn::open(db.dsn(), o);
    EXPECT_TRUE(c) << c.error().what();
    return std::move(*c);
  }
  // The names the connection's server session holds.
  static int64_t server_statements(PgConn& c) {
    return c.query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM pg_prepared_statements")
        ->get<int64_t>("n")
        .value();
  }
  const tools::platform::Ctx ctx = ::tools::testing::test_ctx();
};

TEST_F(PgStatementCacheTest, ARepeatedQueryIsPreparedOnceAndBindsEachCallsValues) {
  auto c = open();
  ASSERT_TRUE(c->exec_script(ctx, "CREATE TABLE t (id int8, name text); INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
  const char* sql = "SELECT name FROM t WHERE id = ?";
  EXPECT_EQ(c->query_row(ctx, sql, {int64_t(1)})->get<std::string>("name").value(), "a");
  EXPECT_EQ(c->cached_statements(), 0u) << "a text met once stays unnamed";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(c->query_row(ctx, sql, {int64_t(2)})->get<std::string>("name").value(), "b");
    EXPECT_EQ(c->query_row(ctx, sql, {int64_t(1)})->get<std::string>("name").value(), "a");
    EXPECT_FALSE(c->query_row(ctx, sql, {int64_t(3)})) << "no row";
  }
  EXPECT_EQ(c->cached_statements(), 1u);
  // Its results share one set of columns while their names and types stay the same.
  auto first = c->query(ctx, sql, {int64_t(1)});
  auto second = c->query(ctx, sql, {int64_t(2)});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(&first->rows.at(0).columns(), &second->rows.at(0).columns());
  EXPECT_EQ(second->rows.at(0).columns().at(0).name, "name");
  EXPECT_EQ(second->rows.at(0).columns().at(0).db_type, "TEXT");
  // Other parameter types make another statement; a NULL binds as NULL.
  for (int round = 0; round < 2; ++round) EXPECT_FALSE(c->query_row(ctx, sql, {Value()}));
  EXPECT_EQ(c->cached_statements(), 2u);
  // Writes too, in and out of transactions, rolled back or not.
  const char* ins = "INSERT INTO t VALUES (?, ?)";
  for (int64_t i = 10; i < 14; ++i) {
    ASSERT_TRUE(c->begin(ctx));
    ASSERT_TRUE(c->exec(ctx, ins, {i, "x"}));
    ASSERT_TRUE(i % 2 ? c->rollback(ctx) : c->commit(ctx));
  }
  ASSERT_TRUE(c->exec(ctx, ins, {int64_t(14), "x"}));
  EXPECT_EQ(c->query_row(ctx, "SELECT count(*) AS n FROM t WHERE id >= 10")->get<int64_t>("n").value(), 3);
  // A failing statement keeps its error and leaves the cache working.
  const char* bad = "SELECT nope FROM t WHERE id = ?";
  for (int round = 0; round < 2; ++round) {
    auto r = c->query(ctx, bad, {int64_t(1)});
    ASSERT_FALSE(r);
    ASSERT_NE(find_db_error(r.error()), nullptr);
    EXPECT_EQ(find_db_error(r.error())->sqlstate, "42703");
  }
  EXPECT_EQ(c->query_row(ctx, sql, {int64_t(2)})->get<std::string>("name").value(), "b");
  // Without the cache nothing is prepared.
  auto plain = open({});
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(plain->query_row(ctx, sql, {int64_t(1)}));
  EXPECT_EQ(plain->cached_statements(), 0u);
  EXPECT_EQ(server_statements(*plain), 0);
}

TEST_F(PgStatementCacheTest, SchemaChangesNeverServeAnOldResultType) {
  auto c = open();
  auto other = open({});
  ASSERT_TRUE(c->exec_script(ctx, "CREATE TABLE t (id int8); INSERT INTO t VALUES (1)"));
  const char* star = "SELECT * FROM t";
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(c->query(ctx, star));
  ASSERT_EQ(c->cached_statements(), 1u);
  // Through the connection itself, as a script and as a statement.
  ASSERT_TRUE(c->exec_script(ctx, "ALTER TABLE t ADD COLUMN a text DEFAULT 'one'"));
  EXPECT_EQ(c->cached_statements(), 0u);
  EXPECT_EQ(server_statements(*c), 0) << "deallocated on the server";
  for (int round = 0; round < 2; ++round) {
    auto r = c->query_row(ctx, star);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->get<std::string>("a").value(), "one");
  }
  ASSERT_TRUE(c->exec(ctx, "ALTER TABLE t ADD COLUMN b text DEFAULT 'two'"));
  auto after_statement = c->query_row(ctx, star);
  ASSERT_TRUE(after_statement) << after_statement.error().what();
  EXPECT_EQ(after_statement->get<std::string>("b").value(), "two");
  // Through another session: the query runs again unprepared and is prepared afresh.
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(c->query(ctx, star));
  ASSERT_TRUE(other->exec_script(ctx, "ALTER TABLE t ADD COLUMN c text DEFAULT 'three'"));
  for (int round = 0; round < 3; ++round) {
    auto r = c->query_row(ctx, star);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->get<std::string>("c").value(), "three");
    EXPECT_EQ(r->columns().size(), 4u);
  }
  // The server dropped the statements behind the cache's back: each query runs again unprepared.
  PQclear(PQexec(c->native(), "DEALLOCATE ALL"));
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(c->query(ctx, star));
  EXPECT_EQ(c->cached_statements(), 0u);
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(c->query(ctx, star));
  EXPECT_EQ(c->cached_statements(), 1u);
  // Inside a transaction a dropped statement fails the statement (the transaction is lost anyway) and is
  // forgotten; the next transaction runs.
  PQclear(PQexec(c->native(), "DEALLOCATE ALL"));
  ASSERT_TRUE(c->begin(ctx));
  EXPECT_FALSE(c->query(ctx, star));
  ASSERT_TRUE(c->rollback(ctx));
  ASSERT_TRUE(c->transaction(ctx, [&](Conn& tx) -> Status {
    for (int round = 0; round < 3; ++round) KV_CHECK(tx.query(ctx, star));
    return {};
  }));
}

// A migration's shape: a schema change inside a transaction, then the same insert again and again in it and
// after it. The DEALLOCATE ALL that the change owes runs once the transaction ends; nothing prepared before it
// may be lost to it.
TEST_F(PgStatementCacheTest, StatementsAfterASchemaChangeInATransactionOutliveItsDeallocation) {
  auto c = open();
  ASSERT_TRUE(c->exec_script(ctx, "CREATE TABLE m (id int8)"));
  const char* insert = "INSERT INTO m (id) VALUES (?)";
  for (std::int64_t i = 0; i < 2; ++i) ASSERT_TRUE(c->exec(ctx, insert, {i}));
  ASSERT_EQ(c->cached_statements(), 1u);
  auto st = c->transaction(ctx, [&](Conn& tx) -> Status {
    if (auto s = tx.exec_script(ctx, "ALTER TABLE m ADD COLUMN a text; CREATE INDEX ON m (id)"); !s) return s;
    for (std::int64_t i = 10; i < 14; ++i)
      if (auto n = tx.exec(ctx, insert, {i}); !n) return std::unexpected(n.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().what();
  // Another statement between the transactions settles what is owed; the next transaction's inserts (a
  // failed one would lose it whole) still find their statement.
  ASSERT_TRUE(c->query(ctx, "SELECT 1"));
  st = c->transaction(ctx, [&](Conn& tx) -> Status {
    for (std::int64_t i = 20; i < 24; ++i)
      if (auto n = tx.exec(ctx, insert, {i}); !n) return std::unexpected(n.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().what();
  auto count = c->query_row(ctx, "SELECT count(*) AS n FROM m");
  ASSERT_TRUE(count) << count.error().what();
  EXPECT_EQ(count->get<std::int64_t>("n").value(), 10);
  EXPECT_EQ(c->cached_statements(), 1u);
}

TEST_F(PgStatementCacheTest, TheCacheIsBoundedOnTheServerToo) {
  auto c = open({.cache_statements = true, .max_cached_statements = 2});
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 4; ++k) {
      auto r = c->query_row(ctx, fmt::format("SELECT {} + ?::int8 AS n", k), {int64_t(round)});
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->get<int64_t>("n").value(), k + round);
    }
  }
  EXPECT_EQ(c->cached_statements(), 2u);
  EXPECT_EQ(server_statements(*c), 2);
}

TEST_F(PgStatementCacheTest, ThePoolHandsOutTheConnectionGivenBackLast) {
  auto pool = db.pool({.max_open = 3, .max_idle = 3});
  auto pid = [](PooledConn& c) {
    return c->query_row(::tools::testing::test_ctx(), "SELECT pg_backend_pid() AS p")->get<int64_t>("p").value();
  };
  auto a = pool->acquire(ctx), b = pool->acquire(ctx), d = pool->acquire(ctx);
  ASSERT_TRUE(a && b && d);
  const int64_t last = pid(*b);
  a->release();
  d->release();
  b->release();
  for (int round = 0; round < 3; ++round) {
    auto again = pool->acquire(ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(pid(*again), last);
  }
}
