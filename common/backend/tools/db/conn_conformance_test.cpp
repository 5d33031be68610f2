// The same behaviour asked of every client: typed round trips, NULLs, bound parameters that cannot break
// out, transactions, constraint errors, no-rows look-ups and a pool under concurrent use.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace tools::db;
using namespace std::chrono_literals;
namespace tt = tools::testing;

namespace {

// The constructor fills exactly one of the three pointers, and connect() and pool() take the first
// that is set. With lite as the unconditional last choice, a further dialect needs its own branch
// in all three places, or connect() would go through a null pointer.
struct Backend {
  Dialect dialect;
  std::unique_ptr<tt::PgDatabase> pg;
  std::unique_ptr<tt::MariaDatabase> my;
  std::unique_ptr<tt::SqliteFile> lite;

  explicit Backend(Dialect d) : dialect(d) {
    if (d == Dialect::Postgres) pg = std::make_unique<tt::PgDatabase>();
    if (d == Dialect::Mysql) my = std::make_unique<tt::MariaDatabase>();
    if (d == Dialect::Sqlite) lite = std::make_unique<tt::SqliteFile>();
  }
  std::unique_ptr<Conn> connect() {
    if (pg) return pg->connect();
    if (my) return my->connect();
    return lite->connect();
  }
  std::shared_ptr<Pool> pool(PoolOptions o) {
    if (pg) return pg->pool(o);
    if (my) return my->pool(o);
    return lite->pool(o);
  }
  // One table with a column per value kind.
  std::string kinds_ddl() const {
    // Column u has to hold the largest uint64_t, 18446744073709551615, which has 20 digits. A
    // PostgreSQL bigint is signed and stops at half of that, hence numeric(20).
    switch (dialect) {
      case Dialect::Postgres:
        return "CREATE TABLE kinds (id bigserial PRIMARY KEY, b boolean, i bigint, u numeric(20), d double precision,"
               " t text, y bytea, ts timestamptz, dt timestamp)";
      // The (6) keeps microseconds. A plain datetime has no fractional part, and the 123456
      // microseconds of the round trip would be lost.
      case Dialect::Mysql:
        return "CREATE TABLE kinds (id bigint AUTO_INCREMENT PRIMARY KEY, b boolean, i bigint, u bigint unsigned,"
               " d double, t text, y blob, ts datetime(6), dt datetime(6))";
      // SQLite has no storage class for booleans or times, so the declared column names are what a
      // client can tell these kinds by.
      case Dialect::Sqlite:
        return "CREATE TABLE kinds (id INTEGER PRIMARY KEY AUTOINCREMENT, b BOOLEAN, i INTEGER, u INTEGER, d REAL,"
               " t TEXT, y BLOB, ts DATETIME, dt TIMESTAMP)";
    }
    return "";
  }
  std::string users_ddl() const {
    std::string id = dialect == Dialect::Postgres ? "bigserial PRIMARY KEY"
                     : dialect == Dialect::Mysql  ? "bigint AUTO_INCREMENT PRIMARY KEY"
                                                  : "INTEGER PRIMARY KEY AUTOINCREMENT";
    // MySQL cannot put a unique key on a text column without a prefix length, so login needs a
    // bounded type there.
    std::string text = dialect == Dialect::Mysql ? "varchar(200)" : "text";
    // The constraint is named explicitly because the unique-violation test compares that name with
    // the one the client reports.
    return "CREATE TABLE users (id " + id + ", login " + text + " NOT NULL, n bigint NOT NULL DEFAULT 0," +
           " CONSTRAINT users_login_key UNIQUE (login))";
  }
};

// GoogleTest builds a new fixture object for every test and dialect, so each run has its own
// Backend. The tests create their tables without IF NOT EXISTS and count rows from zero, so they
// rely on starting from an empty database.
class ConnConformance : public ::testing::TestWithParam<Dialect> {
 protected:
  Backend be{GetParam()};
};

// The fields are read as UTC, since sys_days counts days from the Unix epoch without any time
// zone.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(sys_days(year_month_day{year(y), month(mo), day(d)})) + hours(h) + minutes(mi) +
         seconds(s) + microseconds(us);
}

TEST_P(ConnConformance, TypedRoundTripOfEveryKindAndNulls) {
  auto c = be.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), be.kinds_ddl())) << "ddl";
  // A leap day one second before its last, with a fraction down to the microsecond, the finest
  // unit that the datetime(6) and PostgreSQL timestamp columns store.
  Time ts = at(2024, 2, 29, 23, 59, 58, 123456);
  // The length is passed because the first byte is NUL: built from the bare literal, the string
  // would be empty. The quotes and the backslash would show up any escaping applied to a binary
  // value.
  std::string bin("\x00\x01\xff'\\\"", 6);
  // A SQLite INTEGER is a signed 64-bit number, so its largest value is INT64_MAX.
  uint64_t big = be.dialect == Dialect::Sqlite ? uint64_t(INT64_MAX) : 18446744073709551615ull;
  // The numbers are picked to expose a detour through another type. -9007199254740993 is one past
  // 2^53 in size, so a double would return it as -9007199254740992, and 0.1 + 0.2 needs 17
  // significant digits to come back unchanged.
  auto ins = c->exec(::tools::testing::test_ctx(),
                     "INSERT INTO kinds (b, i, u, d, t, y, ts, dt) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {true, int64_t(-9007199254740993), big, 0.1 + 0.2, "żółw ✓", Value::bytes(bin), ts, ts});
  ASSERT_TRUE(ins) << ins.error().what();
  EXPECT_EQ(*ins, 1);
  // Four spellings of NULL are bound here: nullptr, Null{}, an empty optional and a default-made
  // Value.
  auto nul = c->exec(::tools::testing::test_ctx(),
                     "INSERT INTO kinds (b, i, u, d, t, y, ts, dt) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {nullptr, Null{}, std::optional<int>(), Value(), Value(), Value(), Value(), Value()});
  ASSERT_TRUE(nul) << nul.error().what();

  auto rs = c->query(::tools::testing::test_ctx(), "SELECT b, i, u, d, t, y, ts, dt FROM kinds ORDER BY id");
  ASSERT_TRUE(rs) << rs.error().what();
  ASSERT_EQ(rs->rows.size(), 2u);
  const Row& r = rs->rows[0];
  EXPECT_EQ(r.get<bool>("b").value(), true);
  EXPECT_EQ(r.get<int64_t>("i").value(), -9007199254740993);
  EXPECT_EQ(r.get<uint64_t>("u").value(), big);
  EXPECT_DOUBLE_EQ(r.get<double>("d").value(), 0.1 + 0.2);
  EXPECT_EQ(r.get<std::string>("t").value(), "żółw ✓");
  EXPECT_EQ(r.get<Bytes>("y").value().data, bin);
  EXPECT_EQ(r.get<Time>("ts").value(), ts);
  EXPECT_EQ(r.get<Time>("dt").value(), ts);
  // get() converts between kinds, as the bool read from a MySQL integer above shows, so a matching
  // value does not prove the stored kind. These lines check the kind itself.
  EXPECT_EQ(r.find("y")->kind(), Value::Kind::Bytes);
  EXPECT_EQ(r.find("ts")->kind(), Value::Kind::Time);
  EXPECT_EQ(r.find("d")->kind(), Value::Kind::Double);
  if (be.dialect != Dialect::Mysql) {
    EXPECT_EQ(r.find("b")->kind(), Value::Kind::Bool);  // MySQL: TINYINT(1), an integer
  }

  const Row& n = rs->rows[1];
  for (const char* col : {"b", "i", "u", "d", "t", "y", "ts", "dt"}) {
    // A null pointer from find() means that the column is missing, while a NULL cell is a present
    // Value whose is_null() is true. The assertion also guards the dereference that follows.
    ASSERT_NE(n.find(col), nullptr) << col;
    EXPECT_TRUE(n.find(col)->is_null()) << col;
  }
  // On a NULL cell get() yields an error, whereas get_opt() succeeds with nullopt. An unknown
  // column name is an error result too, not an exception.
  EXPECT_FALSE(n.get<int64_t>("i").has_value());
  EXPECT_EQ(n.get_opt<int64_t>("i").value(), std::nullopt);
  EXPECT_FALSE(r.get<int64_t>("nope").has_value());

  ASSERT_EQ(rs->columns->size(), 8u);
  EXPECT_EQ((*rs->columns)[0].name, "b");
  EXPECT_FALSE((*rs->columns)[6].db_type.empty());
}

TEST_P(ConnConformance, BoundValuesNeverBreakOut) {
  auto c = be.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), be.users_ddl()));
  // Between them these hold quotes, a statement break, backslashes at the end and before a quote,
  // both placeholder styles, control characters and LIKE wildcards.
  const std::vector<std::string> nasty = {
      "O'Brien", "'; DROP TABLE users; --", "back\\slash\\", "\\'", "quote\"d", "?", "$1", "a\nb\tc", "%_",
  };
  for (const auto& s : nasty)
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {s})) << s;
  // Looking a row up by the same value tests the binding in a WHERE clause as well as in an
  // INSERT, and the comparison then tests the way back.
  for (const auto& s : nasty) {
    auto row = c->query_row(::tools::testing::test_ctx(), "SELECT login FROM users WHERE login = ?", {s});
    ASSERT_TRUE(row) << s << ": " << row.error().what();
    EXPECT_EQ(row->get<std::string>("login").value(), s);
  }
  // A '?' inside a literal or a comment is not a placeholder; "??" is a literal '?'.
  auto q = c->query_row(::tools::testing::test_ctx(),
                        "SELECT '?' AS lit, ? AS p /* ? */, 'it''s ?' AS q2, '?"
                        "?' AS two",
                        {"x"});
  ASSERT_TRUE(q) << q.error().what();
  EXPECT_EQ(q->get<std::string>("lit").value(), "?");
  EXPECT_EQ(q->get<std::string>("p").value(), "x");
  EXPECT_EQ(q->get<std::string>("q2").value(), "it's ?");
  EXPECT_EQ(q->get<std::string>("two").value(),
            "?"
            "?")
      << "inside a literal, ?? is left alone";
  // The table still answering shows that the DROP TABLE text was stored as data, and the count of
  // 9 that no value added or removed a row.
  auto count = c->query_row(::tools::testing::test_ctx(), "SELECT COUNT(*) AS n FROM users");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->get<int64_t>("n").value(), int64_t(nasty.size()));
}

TEST_P(ConnConformance, TransactionsCommitAndRollBack) {
  auto c = be.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), be.users_ddl()));
  ASSERT_TRUE(c->begin(::tools::testing::test_ctx()));
  ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"kept"}));
  ASSERT_TRUE(c->commit(::tools::testing::test_ctx()));
  ASSERT_TRUE(c->begin(::tools::testing::test_ctx()));
  ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"dropped"}));
  ASSERT_TRUE(c->rollback(::tools::testing::test_ctx()));
  // The insert succeeds, so the row exists inside the transaction when the callback returns its
  // failure. transaction() has to undo it and hand the failure back.
  Status failed = c->transaction(::tools::testing::test_ctx(), [](Conn& t) -> Status {
    KV_TRY(t.exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"also dropped"}));
    return tools::platform::fail("stop here");
  });
  EXPECT_FALSE(failed);
  // An exception has to undo the work as well and still reach the caller with its type unchanged.
  EXPECT_THROW((void)c->transaction(::tools::testing::test_ctx(),
                                    [](Conn& t) -> Status {
                                      (void)t.exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)",
                                                   {"thrown away"});
                                      throw std::runtime_error("boom");
                                    }),
               std::runtime_error);
  // Neither the failed nor the throwing callback may leave a transaction open, or the commit below
  // would find one and succeed.
  EXPECT_FALSE(c->in_transaction());
  EXPECT_FALSE(c->commit(::tools::testing::test_ctx())) << "no open transaction";
  auto rs = c->query(::tools::testing::test_ctx(), "SELECT login FROM users");
  ASSERT_TRUE(rs);
  // Four rows were inserted in four transactions, and just the committed one may remain.
  ASSERT_EQ(rs->rows.size(), 1u);
  EXPECT_EQ(rs->rows[0].get<std::string>("login").value(), "kept");
}

TEST_P(ConnConformance, UniqueViolationCarriesSqlstateAndConstraint) {
  auto c = be.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), be.users_ddl()));
  ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"ann"}));
  auto dup = c->exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"ann"});
  ASSERT_FALSE(dup);
  const DbError* e = find_db_error(dup.error());
  ASSERT_NE(e, nullptr) << dup.error().what();
  EXPECT_TRUE(e->unique_violation()) << e->sqlstate;
  // The code is the same for each client, although MySQL itself reports a duplicate key under the
  // general state 23000; its client maps the error number to 23505.
  EXPECT_EQ(e->sqlstate, "23505");
  // SQLite's message for a unique failure names the columns and not the constraint.
  if (be.dialect == Dialect::Sqlite) EXPECT_EQ(e->constraint, "users.login");
  else EXPECT_EQ(e->constraint, "users_login_key");
  EXPECT_FALSE(dup.error().what().empty());

  // A missing table must also carry a DbError, but one that callers do not mistake for a
  // duplicate.
  auto bad = c->query(::tools::testing::test_ctx(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  ASSERT_NE(find_db_error(bad.error()), nullptr);
  EXPECT_FALSE(find_db_error(bad.error())->unique_violation());
}

TEST_P(ConnConformance, NoRowsMarkerAndInsertId) {
  auto c = be.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), be.users_ddl()));
  auto none = c->query_row(::tools::testing::test_ctx(), "SELECT id FROM users WHERE login = ?", {"ghost"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_no_rows(none.error()));
  EXPECT_EQ(none.error().what(), "record not found");
  // An INSERT sent through query() has no result set, so what it did is reported in rows_affected.
  auto ins = c->query(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"a"});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->rows_affected, 1);
  // PostgreSQL does not report a generated key unless the statement has a RETURNING clause.
  if (be.dialect != Dialect::Postgres) {
    EXPECT_EQ(ins->last_insert_id, 1);
  }
  // Login "b" does not exist, so two bound values match one row.
  auto upd = c->exec(::tools::testing::test_ctx(), "UPDATE users SET n = n + 1 WHERE login IN (?, ?)", {"a", "b"});
  ASSERT_TRUE(upd);
  EXPECT_EQ(*upd, 1);
}

TEST_P(ConnConformance, PoolUnderConcurrentUse) {
  {
    auto c = be.connect();
    ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), be.users_ddl()));
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"counter"}));
  }
  // Eight threads share three connections, so at least five are without one at any moment. The
  // long acquire timeout keeps a slow server from turning that wait into a failure.
  auto pool = be.pool(PoolOptions{.max_open = 3, .max_idle = 3, .acquire_timeout = 20s});
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex m;
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so the threads are
    // finished before failures, first_error and the counter are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // The increment happens inside one UPDATE, so the database serialises it and no thread
          // works from a stale n. The expected sum is 8 * 25 = 200.
          Status s = pool->transaction(::tools::testing::test_ctx(), [](Conn& c) -> Status {
            KV_TRY(c.exec(::tools::testing::test_ctx(), "UPDATE users SET n = n + 1 WHERE login = ?", {"counter"}));
            return {};
          });
          if (!s) {
            // The mutex guards first_error. The text of the first failure is kept, as later ones
            // may only follow from it.
            std::lock_guard l(m);
            if (first_error.empty()) first_error = s.error().what();
            ++failures;
          }
        }
      });
  }
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_LE(pool->open_count(), 3u);
  auto n = pool->query_row(::tools::testing::test_ctx(), "SELECT n FROM users WHERE login = ?", {"counter"});
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(n->get<int64_t>("n").value(), kThreads * kEach);

  // A connection handed back inside an open transaction is rolled back.
  {
    auto held = pool->acquire(::tools::testing::test_ctx());
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->begin(::tools::testing::test_ctx()));
    ASSERT_TRUE((*held)->exec(::tools::testing::test_ctx(), "UPDATE users SET n = 0"));
  }
  // Had the update outlived its connection's return to the pool, this would read 0 and not 200.
  EXPECT_EQ(pool->query_row(::tools::testing::test_ctx(), "SELECT n FROM users")->get<int64_t>("n").value(),
            kThreads * kEach);
}

// A statement that would run for a minute on each server.
std::string long_statement(Dialect d) {
  switch (d) {
    case Dialect::Postgres: return "SELECT pg_sleep(60)";
    case Dialect::Mysql: return "SELECT SLEEP(60)";
    // SQLite has no sleep function in SQL. This recursion has no end condition, so the count goes
    // on until it is interrupted.
    case Dialect::Sqlite:
      return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  }
  return "";
}

TEST_P(ConnConformance, DeadlineInterruptsTheRunningStatement) {
  using tools::platform::Ctx;
  using tools::platform::DeadlineExceeded;
  auto c = be.connect();
  // The steady clock is not moved by changes to the system time, so the measured span can be
  // trusted.
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->query(Ctx().with_timeout(300ms), long_statement(be.dialect));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r) << "the statement ran to its end";
  EXPECT_TRUE(r.error().is<DeadlineExceeded>()) << r.error().what();
  EXPECT_NE(r.error().what().find("context deadline exceeded"), std::string::npos) << r.error().what();
  // Well before the statement's own minute.
  EXPECT_LT(took, 20s);
  RecordProperty("interrupted_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The same connection answers again.
  EXPECT_FALSE(c->broken());
  // An unread result or a late interrupt left behind by the stopped statement would show up in
  // this query.
  auto one = c->query_row(::tools::testing::test_ctx(), "SELECT 1 AS one");
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(one->get<int64_t>("one").value(), 1);

  // Inside a transaction on a pooled connection: the transaction fails, and the pool keeps serving.
  auto pool = be.pool(PoolOptions{.max_open = 1, .max_idle = 1, .acquire_timeout = 5s});
  // With max_open at 1, the failed transaction must give its connection back, or the count below
  // would wait 5 seconds and fail.
  ASSERT_TRUE(pool->exec_script(::tools::testing::test_ctx(), be.users_ddl()));
  Status tx = pool->transaction(Ctx().with_timeout(300ms), [&](Conn& tc) -> Status {
    // The insert comes before the long statement, so there is a row that the time-out must undo.
    KV_TRY(tc.exec(::tools::testing::test_ctx(), "INSERT INTO users (login) VALUES (?)", {"lost"}));
    KV_TRY(tc.query(Ctx().with_timeout(300ms), long_statement(be.dialect)));
    return {};
  });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().is<DeadlineExceeded>()) << tx.error().what();
  // A new context is needed, as the transaction's has expired. Stopping a MySQL statement with
  // KILL QUERY does not end its transaction, so a count of 0 shows that a rollback followed.
  auto n = pool->query_row(Ctx().with_timeout(10s), "SELECT count(*) AS n FROM users");
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(n->get<int64_t>("n").value(), 0);
  EXPECT_LE(pool->open_count(), 1u);

  // A pool given a timer service arms the statement's deadline there, and the deadline still interrupts.
  tools::platform::TimerService timers;
  auto timed = be.pool(PoolOptions{.max_open = 1, .max_idle = 1, .acquire_timeout = 5s, .timers = &timers});
  // The query blocks this thread, so a second one watches for the pending timer. Setting returned
  // before the join is what ends that loop when the timer was never armed.
  std::atomic<bool> armed{false}, returned{false};
  std::thread watch([&] {
    while (!armed && !returned) {
      if (timers.pending() > 0) armed = true;
      std::this_thread::yield();
    }
  });
  auto late = timed->query(Ctx().with_timeout(500ms), long_statement(be.dialect));
  returned = true;
  watch.join();
  EXPECT_TRUE(armed) << "the deadline was not armed on the given timer service";
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<DeadlineExceeded>()) << late.error().what();
  // A timer still pending after the statement has ended could interrupt a later one on the same
  // connection.
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_P(ConnConformance, CancelInterruptsAndADoneContextRunsNothing) {
  using tools::platform::ContextCanceled;
  using tools::platform::Ctx;
  auto c = be.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), be.users_ddl()));
  auto [ctx, cancel] = Ctx().with_cancel();
  // The thread holds its own copy of cancel. The 200 ms let the statement start, so that a running
  // query is cancelled and not one that was refused beforehand.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = c->query(ctx, long_statement(be.dialect));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ContextCanceled>()) << r.error().what();
  EXPECT_NE(r.error().what().find("context canceled"), std::string::npos);

  // Already cancelled: nothing reaches the server.
  auto ins = c->exec(ctx, "INSERT INTO users (login) VALUES (?)", {"never"});
  ASSERT_FALSE(ins);
  EXPECT_TRUE(ins.error().is<ContextCanceled>());
  // The count of 0 shows that the insert under the cancelled context did not run, and that the
  // connection still works after the interruption.
  EXPECT_EQ(c->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM users")->get<int64_t>("n").value(),
            0);

  // A deadline that does not pass changes nothing.
  EXPECT_TRUE(c->exec(Ctx().with_timeout(30s), "INSERT INTO users (login) VALUES (?)", {"kept"}));
  EXPECT_EQ(c->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM users")->get<int64_t>("n").value(),
            1);
}

// The dialect name becomes the last part of the test name, as in
// AllClients/ConnConformance.NoRowsMarkerAndInsertId/postgres. GoogleTest accepts just letters,
// digits and underscores there, so the names must keep to those.
INSTANTIATE_TEST_SUITE_P(AllClients, ConnConformance,
                         ::testing::Values(Dialect::Postgres, Dialect::Sqlite, Dialect::Mysql),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

}  // namespace
