/*
 * Tests version parsing, the FNV-1a ids and the migration runner against a real PostgreSQL
 * database. The fixture builds a short list of migrations over one table, and its helpers read the
 * outcome straight from the bookkeeping tables and the catalog. The step functions look up the
 * fixture's failure sets when they run, so a test can break or mend a step after registration.
 * Runners made through the fixture share one connection and one log, which is why tests clear the
 * log before they count executions.
 */
#include "common/backend/migrations/runner.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace {

using migrations::Fulfilment;
using migrations::Kind;
using migrations::Migration;
using migrations::Runner;
using migrations::Version;

TEST(Version, ParseAndOrder) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: parse fails
  };
  for (const auto& c : std::vector<Case>{{"1.2.3", "1.2.3.0"},
                                         {" v1.0.7.3-rc1 ", "1.0.7.3"},
                                         {"release-2.0.1", "2.0.1.0"},
                                         {"1.2.3.4.5", "1.2.3.4"},
                                         {"1.2.3.", "1.2.3.0"},
                                         {"1.2", nullptr},
                                         {"abc", nullptr},
                                         {"", nullptr},
                                         {"1..2.3", nullptr}}) {
    auto v = Version::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->text(), c.want) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().what(), "version parse failed");
    }
  }
  auto v = [](const char* s) { return *Version::parse(s); };
  EXPECT_LT(v("1.0.8.4"), v("1.0.10.1"));
  EXPECT_LT(v("1.0.10.1"), v("1.0.11.1"));
  EXPECT_LT(v("1.0.0"), v("1.0.0.1"));
  EXPECT_EQ(v("1.0.0"), v("1.0.0.0"));
}

TEST(Fnv, KnownValuesAndIdOrder) {
  // The ids are stored in databases, so a hash that gave other values would no longer agree with
  // rows written earlier.
  EXPECT_EQ(migrations::fnv1a32(""), 2166136261u);
  EXPECT_EQ(migrations::fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(migrations::fnv1a32("foobar"), 0xbf9cf968u);
  auto v = *Version::parse("1.0.7.3");
  // The two ids join the same texts in opposite order and are not interchangeable.
  EXPECT_EQ(migrations::stored_id(Kind::Versioned, v), migrations::fnv1a32("versioned1.0.7.3"));
  EXPECT_EQ(migrations::identifier(Kind::Versioned, v), migrations::fnv1a32("1.0.7.3versioned"));
}

// A small list over one table: each migration adds one column; "fail" makes a step fail halfway.
class RunnerTest : public ::testing::Test {
 protected:
  // A baseline ignores the column and creates t instead, which gives the later ALTER TABLE steps a
  // table to work on.
  Migration add_column(const std::string& version, const std::string& column, Kind kind = Kind::Versioned) {
    Migration m;
    m.version = version;
    m.kind = kind;
    m.description = "add " + column;
    // column and kind are copied because the function outlives this call; this is captured so that
    // failing_ is read at the time of the run.
    m.migrate = [this, column, kind](migrations::Tx& tx) -> migrations::Status {
      if (kind == Kind::Baseline) return tx.exec_script("CREATE TABLE IF NOT EXISTS t (id bigint)");
      KV_CHECK(tx.exec_script(fmt::format("ALTER TABLE t ADD COLUMN {} text", column)));
      // Failing after the ALTER TABLE leaves a change that the rollback has to remove.
      if (failing_.count(column)) return tools::platform::fail("step broke on purpose");
      return {};
    };
    m.downgrade = [this, column](migrations::Tx& tx) -> migrations::Status {
      if (failing_down_.count(column)) return tools::platform::fail("undo broke on purpose");
      return tx.exec_script(fmt::format("ALTER TABLE t DROP COLUMN {}", column));
    };
    return m;
  }
  // Each call builds fresh migrations, since registering moves them into a runner.
  std::vector<Migration> list() {
    return {add_column("1.0.0.0", "", Kind::Baseline), add_column("1.0.1.0", "a"), add_column("1.0.2.0", "b"),
            add_column("1.0.3.0", "c")};
  }
  // The runner borrows conn_ and its log function points at this fixture, so it must not outlive
  // the test.
  std::unique_ptr<Runner> runner(const char* target, std::vector<Migration> ms) {
    auto r =
        std::make_unique<Runner>(*conn_, *Version::parse(target), [this](const std::string& l) { log_.push_back(l); });
    for (auto& m : ms) {
      auto ok = r->register_migration(std::move(m));
      EXPECT_TRUE(ok) << ok.error().what();
    }
    return r;
  }
  // Keyed by version alone: two kinds of one version would fall together, so the tests use each
  // version once.
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> out;
    auto rs = conn_->query(::tools::testing::test_ctx(), "SELECT version, state FROM migrations");
    for (const auto& r : rs->rows) out[*r.get<std::string>("version")] = *r.get<std::string>("state");
    return out;
  }
  std::string saved() {
    auto r = conn_->query(::tools::testing::test_ctx(), "SELECT version FROM version");
    return r->rows.empty() ? "" : *r->rows[0].get<std::string>("version");
  }
  // Asks the catalog, not the bookkeeping, and so shows whether a schema change took effect or was
  // rolled back. Pass the name in lower case, as PostgreSQL folds unquoted names.
  bool has_column(const char* c) {
    auto r = conn_->query_row(
        ::tools::testing::test_ctx(),
        "SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 't' AND column_name = ?", {c});
    return *r->get<std::int64_t>("n") == 1;
  }
  // Relies on the runner's wording: a log line counts when it contains "Executing ". The count
  // covers everything since log_ was last cleared.
  int executed() const {
    int n = 0;
    for (const auto& l : log_) n += l.find("Executing ") != std::string::npos;
    return n;
  }

  // Must stay above conn_, which is opened from it and, by reverse destruction order, closed
  // before it goes away.
  tools::testing::PgDatabase pg_;
  std::unique_ptr<tools::db::postgres::PgConn> conn_ = pg_.connect();
  // Columns whose step or undo is to report an error; a test may change them between two runs of
  // one runner.
  std::set<std::string> failing_, failing_down_;
  std::vector<std::string> log_;
};

TEST_F(RunnerTest, FailureHalfwayIsRecordedReportedAndRetried) {
  failing_ = {"b"};
  auto r = runner("1.0.3.0", list());
  auto done = r->migrate(::tools::testing::test_ctx());
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().what().find("step broke on purpose"), std::string::npos) << done.error().what();
  EXPECT_EQ(states(),
            (std::map<std::string, std::string>{
                {"1.0.0.0", "success"}, {"1.0.1.0", "success"}, {"1.0.2.0", "failure"}, {"1.0.3.0", "registered"}}));
  // The saved version is that of the last success, not of the migration that failed.
  EXPECT_EQ(saved(), "1.0.1.0");
  EXPECT_TRUE(has_column("a"));
  EXPECT_FALSE(has_column("b"));  // rolled back with its migration
  EXPECT_EQ(*r->check(::tools::testing::test_ctx()), Fulfilment::Forthcoming);

  failing_.clear();
  log_.clear();
  ASSERT_TRUE(r->migrate(::tools::testing::test_ctx()));
  EXPECT_EQ(executed(), 2);  // the failed one again, then the next
  EXPECT_EQ(saved(), "1.0.3.0");
  EXPECT_TRUE(has_column("c"));
  EXPECT_EQ(*r->check(::tools::testing::test_ctx()), Fulfilment::Fulfilled);
  // Every log line carries the local date and time.
  EXPECT_EQ(log_.front().substr(4, 1), "/");
  // The date and time fill characters 0 to 18, so the message starts at 19 with the separating
  // blank.
  EXPECT_EQ(log_.front().substr(19), " Preparing migrations execution");
}

TEST_F(RunnerTest, FulfilmentReasons) {
  auto r = runner("1.0.3.0", list());
  EXPECT_EQ(*r->check(::tools::testing::test_ctx()), Fulfilment::Forthcoming);  // no tables yet
  ASSERT_TRUE(r->migrate(::tools::testing::test_ctx()));
  EXPECT_EQ(*r->check(::tools::testing::test_ctx()), Fulfilment::Fulfilled);

  // A build that registers one more migration than the database holds.
  auto more = list();
  more.push_back(add_column("1.0.4.0", "d"));
  EXPECT_EQ(*runner("1.0.4.0", std::move(more))->check(::tools::testing::test_ctx()), Fulfilment::Forthcoming);

  // A build whose target is below what the database holds.
  EXPECT_EQ(*runner("1.0.2.0", list())->check(::tools::testing::test_ctx()), Fulfilment::TargetBehind);

  // A failed row below the saved version.
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(), "UPDATE migrations SET state = 'failure' WHERE version = '1.0.1.0'"));
  // The saved version still equals the target, so this answer depends on the row states too.
  EXPECT_EQ(*r->check(::tools::testing::test_ctx()), Fulfilment::Failed);

  EXPECT_EQ(migrations::fulfilment_text(Fulfilment::Forthcoming),
            "found not completed forthcoming migrations, consider migrating");
  EXPECT_EQ(migrations::fulfilment_text(Fulfilment::Failed), "found failed migrations, consider fixing your db");
  EXPECT_EQ(migrations::fulfilment_text(Fulfilment::TargetBehind),
            "target version falls behind migrations, consider raising target version");

  // A database error is an error, not a reason.
  auto broken = pg_.connect();
  // Missing tables would give Forthcoming, as at the start of this test. The view keeps the name
  // but fails with a division by zero when it is read.
  ASSERT_TRUE(broken->exec_script(::tools::testing::test_ctx(),
                                  "DROP TABLE version; CREATE VIEW version AS SELECT 1/0 AS version"));
  EXPECT_FALSE(r->check(::tools::testing::test_ctx()));
}

TEST_F(RunnerTest, RegistrationErrors) {
  auto r = runner("1.0.3.0", list());
  auto twice = r->register_migration(add_column("1.0.1", "x"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().what(), fmt::format("Migration with same identifier twice. Type: versioned. Identifier: {}",
                                              migrations::fnv1a32("1.0.1.0versioned")));
  // A refused registration leaves the runner usable, as the next run shows.
  EXPECT_FALSE(r->register_migration(add_column("next", "y")));
  ASSERT_TRUE(r->migrate(::tools::testing::test_ctx()));

  // A build that brings a migration below one the database already holds.
  auto late = list();
  late.push_back(add_column("1.0.2.5", "z"));
  auto stopped = runner("1.0.3.0", std::move(late))->migrate(::tools::testing::test_ctx());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(),
            fmt::format("Attempting to register migration with lower version than existing one. Type: versioned. "
                        "Identifier: {}",
                        migrations::fnv1a32("1.0.2.5versioned")));
  EXPECT_FALSE(has_column("z"));

  // A row of another branch below the saved version is ignored by plan and check.
  ASSERT_TRUE(conn_->exec(
      ::tools::testing::test_ctx(),
      "INSERT INTO migrations (id, rank, type, version, state) VALUES (1, 99, 'versioned', '1.0.1.5', 'success')"));
  log_.clear();
  auto again = runner("1.0.3.0", list());
  ASSERT_TRUE(again->migrate(::tools::testing::test_ctx()));
  EXPECT_EQ(executed(), 0);
  EXPECT_EQ(*again->check(::tools::testing::test_ctx()), Fulfilment::Fulfilled);
}

TEST_F(RunnerTest, Downgrade) {
  // Nothing has been migrated yet, and downgrade() reports the missing tables instead of creating
  // them.
  EXPECT_EQ(runner("1.0.0.0", list())->downgrade(::tools::testing::test_ctx()).error().what(),
            "No migration table or version table found. Cannot perform downgrade");
  ASSERT_TRUE(runner("1.0.3.0", list())->migrate(::tools::testing::test_ctx()));

  // The target itself stays applied: c is undone first, then b, and a remains.
  ASSERT_TRUE(runner("1.0.1.0", list())->downgrade(::tools::testing::test_ctx()));
  EXPECT_EQ(saved(), "1.0.1.0");
  EXPECT_EQ(states()["1.0.3.0"], "undone");
  EXPECT_EQ(states()["1.0.2.0"], "undone");
  EXPECT_TRUE(has_column("a"));
  EXPECT_FALSE(has_column("b"));

  // A failing undo ends the downgrade with its error and leaves its row as it was.
  ASSERT_TRUE(runner("1.0.3.0", list())->migrate(::tools::testing::test_ctx()));
  // The run above applied the undone b and c again, so the next downgrade starts from 1.0.3.0.
  failing_down_ = {"b"};
  auto failed = runner("1.0.0.0", list())->downgrade(::tools::testing::test_ctx());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().what().find("undo broke on purpose"), std::string::npos);
  EXPECT_EQ(states()["1.0.3.0"], "undone");
  EXPECT_EQ(states()["1.0.2.0"], "success");
  EXPECT_EQ(saved(), "1.0.2.0");

  // A target that is no registered version is refused before anything changes, naming the known ones.
  for (const char* unknown : {"0.0.0.0", "9.9.9.9", "1.0.2.5", "1.1.0.0"}) {
    auto r = runner(unknown, list())->downgrade(::tools::testing::test_ctx());
    ASSERT_FALSE(r) << unknown;
    EXPECT_EQ(r.error().what(), fmt::format("unknown downgrade version {}; known versions: 1.0.0.0, 1.0.1.0, "
                                            "1.0.2.0, 1.0.3.0",
                                            unknown));
  }
  EXPECT_EQ(saved(), "1.0.2.0");
  EXPECT_EQ(states()["1.0.2.0"], "success");

  // Down past every versioned one: the baseline stays and is the saved version.
  failing_down_.clear();
  ASSERT_TRUE(runner("1.0.0.0", list())->downgrade(::tools::testing::test_ctx()));
  EXPECT_EQ(saved(), "1.0.0.0");
  EXPECT_EQ(states()["1.0.0.0"], "success");
  EXPECT_FALSE(has_column("a"));
}

// Runs started at once from several connections follow one another: each migration runs once, every
// run succeeds, and the later runs find nothing to do.
TEST_F(RunnerTest, ConcurrentRunsAreSerialised) {
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<tools::db::postgres::PgConn>> conns;
  for (int i = 0; i < kRuns; ++i) conns.push_back(pg_.connect());
  std::atomic<int> steps{0};
  auto slow_list = [&] {
    auto ms = list();
    for (auto& m : ms) {
      auto inner = m.migrate;
      // inner is copied because the list moves away; steps is shared by all threads and therefore
      // atomic.
      m.migrate = [inner, &steps](migrations::Tx& tx) -> migrations::Status {
        ++steps;
        // The pause widens the window in which runs would overlap if the lock did not keep them
        // apart.
        KV_CHECK(tx.exec_script("SELECT pg_sleep(0.05)"));
        return inner(tx);
      };
    }
    return ms;
  };
  // Sized beforehand, so each thread writes its own element and needs no lock.
  std::vector<migrations::Status> results(kRuns);
  {
    // The threads are joined at the end of this block, so the results are complete when they are
    // read below.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kRuns; ++i)
      ts.emplace_back([&, i] {
        // Log lines are dropped here because log_ is a plain vector that threads must not append
        // to at once.
        Runner r(*conns[i], *Version::parse("1.0.3.0"), [](const std::string&) {});
        for (auto& m : slow_list()) (void)r.register_migration(std::move(m));
        results[i] = r.migrate(::tools::testing::test_ctx());
      });
  }
  for (int i = 0; i < kRuns; ++i) EXPECT_TRUE(results[i]) << results[i].error().what();
  // Four migrations, once each; if every run executed the whole list, the count would be 16.
  EXPECT_EQ(steps.load(), 4);
  for (const auto& [v, st] : states()) EXPECT_EQ(st, "success") << v;
  EXPECT_EQ(saved(), "1.0.3.0");

  // A lock taken by the caller is kept by the runner, which does not wait for itself; another
  // connection waits until it is released.
  Runner held(*conns[0], *Version::parse("1.0.3.0"), [](const std::string&) {});
  auto lock = held.lock(::tools::testing::test_ctx());
  ASSERT_TRUE(lock) << lock.error().what();
  // No migrations are registered on this runner; the point is that a run succeeds while the caller
  // holds the lock.
  ASSERT_TRUE(held.migrate(::tools::testing::test_ctx()));
  auto other =
      migrations::RunLock::acquire(*conns[1], tools::platform::Ctx().with_timeout(std::chrono::milliseconds(300)));
  // The time limit turns the wait into an error, which also proves that migrate() did not give up
  // the caller's lock.
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<tools::platform::DeadlineExceeded>()) << other.error().what();
  lock->release();
  EXPECT_TRUE(migrations::RunLock::acquire(*conns[1], tools::platform::Ctx().with_timeout(std::chrono::seconds(10))));
}

TEST_F(RunnerTest, BaselineSkipsRowsStoredBeforeIt) {
  // A database that ran one versioned migration before any baseline existed.
  ASSERT_TRUE(conn_->exec_script(::tools::testing::test_ctx(), "CREATE TABLE t (id bigint)"));
  auto early = runner("0.9.0.0", {add_column("0.9.0.0", "early")});
  ASSERT_TRUE(early->migrate(::tools::testing::test_ctx()));
  EXPECT_EQ(states()["0.9.0.0"], "success");

  auto ms = list();
  // Placed first to keep the list in version order.
  ms.insert(ms.begin(), add_column("0.9.0.0", "early"));
  ASSERT_TRUE(runner("1.0.3.0", std::move(ms))->migrate(::tools::testing::test_ctx()));
  auto st = states();
  EXPECT_EQ(st["0.9.0.0"], "skipped");
  EXPECT_EQ(st["1.0.0.0"], "success");
  EXPECT_EQ(st["1.0.3.0"], "success");
  auto ranks = conn_->query(::tools::testing::test_ctx(), "SELECT version, rank FROM migrations ORDER BY rank");
  // The early row and the four from list(): the early migration is not stored a second time.
  ASSERT_EQ(ranks->rows.size(), 5u);
  EXPECT_EQ(*ranks->rows[1].get<std::string>("version"), "1.0.0.0");  // new rows ranked after the stored one
  EXPECT_EQ(*ranks->rows[4].get<std::int64_t>("rank"), 5);
}

}  // namespace
