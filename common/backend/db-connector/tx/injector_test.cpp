/*
 * Runs the transaction injector and extractor against PostgreSQL and checks commits, rollbacks and
 * hooks by what another connection can see. Test bodies write through the handle that the
 * extractor finds in their context, while rows are counted straight from the pool, so an open
 * transaction's rows stay out of the counts until it commits. The cases cover joined, detached and
 * failing transactions, a commit that the database refuses, and functions queued to run after a
 * commit. The last test needs no database: its pool cannot connect at all.
 */
#include "common/backend/db-connector/tx/injector.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace db_connector::tx {
namespace {

namespace pf = ::tools::platform;

// The injector and the extractor are built on the same pool, so a test sees the base handle and
// the transactions of one database.
class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = pg_.pool();
    ASSERT_TRUE(pool_->exec_script(::tools::testing::test_ctx(), "CREATE TABLE a (v int); CREATE TABLE b (v int)"));
    inj_ = NewDBInjector(pool_);
    ext_ = NewDBExtractor(pool_);
  }
  // ctx only decides which handle is used; the statement itself runs under test_ctx. A row
  // therefore lands in a transaction only if ctx carries one, otherwise it is written through the
  // base handle and is visible at once.
  Status insert(const Ctx& ctx, const char* table, int v) {
    auto r = ext_->ExtractDB(ctx).exec(::tools::testing::test_ctx(),
                                       std::string("INSERT INTO ") + table + " (v) VALUES (?)", {v});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Bypasses the extractor on purpose: while a transaction is open this reads on another
  // connection and sees committed rows only. A failed query gives -1, which no expected count
  // equals.
  int64_t count(const char* table) {
    auto row = pool_->query_row(::tools::testing::test_ctx(), std::string("SELECT count(*) AS n FROM ") + table);
    return row ? *row->get<int64_t>("n") : -1;
  }

  ::tools::testing::PgDatabase pg_;
  std::shared_ptr<::tools::db::Pool> pool_;
  std::shared_ptr<Injector> inj_;
  std::shared_ptr<Extractor> ext_;
};

TEST_F(InjectorTest, NestedCallsJoinTheOutermostTransaction) {
  Ctx root;
  Status s = inj_->Transaction(root, [&](const Ctx& outer) -> Status {
    DB outer_tx = ext_->ExtractDB(outer);
    EXPECT_TRUE(outer_tx.is_transaction());
    KV_CHECK(insert(outer, "a", 1));
    KV_CHECK(inj_->Transaction(outer, [&](const Ctx& inner) -> Status {
      // The joined call passes its context on unchanged, so both bodies must find the very same
      // handle.
      EXPECT_TRUE(ext_->ExtractDB(inner).same_as(outer_tx));
      return insert(inner, "b", 2);
    }));
    // Nothing is visible outside before the outermost commit.
    EXPECT_EQ(count("b"), 0);
    return {};
  });
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(count("a"), 1);
  EXPECT_EQ(count("b"), 1);
}

TEST_F(InjectorTest, FailureRollsBackEveryTableAndKeepsTheCause) {
  Ctx root;
  Status inner_result;
  Status s = inj_->Transaction(root, [&](const Ctx& outer) -> Status {
    KV_CHECK(insert(outer, "a", 1));
    // Keeps the joined call's result, so the checks below can compare it with what the outermost
    // call makes of it.
    inner_result = inj_->Transaction(outer, [&](const Ctx& inner) -> Status {
      KV_CHECK(insert(inner, "b", 2));
      return pf::fail_with(::tools::server_errors::NotFound("dataset not found"));
    });
    return inner_result;
  });
  ASSERT_FALSE(s);
  // The joined call returns the inner error unchanged; the outermost one wraps it.
  EXPECT_EQ(inner_result.error().cause(), nullptr);
  EXPECT_EQ(s.error().what(), "db injector Transaction f failed: " + inner_result.error().what());
  // The typed error must still be found beneath the text added by the outermost call, because
  // callers read the HTTP code from it.
  const auto* se = s.error().find<::tools::server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 404);
  EXPECT_EQ(count("a"), 0);
  EXPECT_EQ(count("b"), 0);
}

TEST_F(InjectorTest, SwallowedInnerErrorCommitsAndExceptionRollsBack) {
  Ctx root;
  // A joined call that fails rolls nothing back by itself. The outer body drops that error and
  // returns success, so the row written by the inner body is committed with the rest.
  ASSERT_TRUE(inj_->Transaction(root, [&](const Ctx& outer) -> Status {
    (void)inj_->Transaction(outer, [&](const Ctx& inner) -> Status {
      KV_CHECK(insert(inner, "a", 1));
      return pf::fail("ignored");
    });
    return {};
  }));
  EXPECT_EQ(count("a"), 1);

  // The exception must reach the caller with its own type, after the rollback has run.
  EXPECT_THROW((void)inj_->Transaction(root,
                                       [&](const Ctx& outer) -> Status {
                                         KV_CHECK(insert(outer, "b", 1));
                                         throw std::runtime_error("abort");
                                       }),
               std::runtime_error);
  EXPECT_EQ(count("b"), 0);
  EXPECT_EQ(pool_->open_count(), pool_->idle_count());  // the connection went back
}

TEST_F(InjectorTest, WithoutTxOpensAnIndependentTransaction) {
  Ctx root;
  Status s = inj_->Transaction(root, [&](const Ctx& outer) -> Status {
    KV_CHECK(insert(outer, "a", 1));
    // WithoutTx puts an empty handle over the outer one, so the next Transaction finds nothing to
    // join and begins its own.
    Ctx detached = inj_->WithoutTx(outer);
    EXPECT_FALSE(ext_->ExtractDB(detached).is_transaction());
    KV_CHECK(inj_->Transaction(detached, [&](const Ctx& other) -> Status {
      EXPECT_FALSE(ext_->ExtractDB(other).same_as(ext_->ExtractDB(outer)));
      return insert(other, "b", 1);
    }));
    // The outer transaction is still open here and fails afterwards; the row in b has to survive
    // that.
    EXPECT_EQ(count("b"), 1);  // committed on its own
    return pf::fail("outer fails");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(count("a"), 0);
  EXPECT_EQ(count("b"), 1);
}

TEST_F(InjectorTest, ExtractDBWithoutTransactionIsTheBaseHandle) {
  Ctx plain;
  EXPECT_EQ(ext_->ExtractDB(plain).pool(), pool_);
  // A context value that is present but holds an empty handle counts as no transaction, so the
  // extractor falls back to the base.
  Ctx empty_value = plain.with_value(std::make_shared<ContextTxKey>());
  EXPECT_EQ(ext_->ExtractDB(empty_value).pool(), pool_);
  Ctx carried = inj_->WithTX(plain, DB::borrow(*pg_.connect()));
  // The carried handle has no pool, which tells it apart from the base handle, whose pool is
  // pool_.
  EXPECT_EQ(ext_->ExtractDB(carried).pool(), nullptr);
}

TEST_F(InjectorTest, CommitFailureIsReported) {
  // The deferred foreign key is checked at commit, not at the insert. Writing 7 into d with no
  // such row in p therefore succeeds inside the body and makes the commit itself fail.
  ASSERT_TRUE(pool_->exec_script(::tools::testing::test_ctx(),
                                 "CREATE TABLE p (v int PRIMARY KEY);"
                                 "CREATE TABLE d (v int REFERENCES p(v) DEFERRABLE INITIALLY DEFERRED)"));
  Ctx root;
  Status s = inj_->Transaction(root, [&](const Ctx& c) -> Status { return insert(c, "d", 7); });
  ASSERT_FALSE(s);
  // message() gives just the outermost text, without the database's cause behind it.
  EXPECT_EQ(s.error().message(), "db injector Transaction Commit failed");
  auto row = pool_->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM d");
  EXPECT_EQ(*row->get<int64_t>("n"), 0);
}

TEST_F(InjectorTest, AfterCommitRunsOnceTheOutermostCommitIsVisible) {
  Ctx root;
  std::vector<int64_t> seen;  // the rows of table a another connection sees as each hook runs
  // Records the committed row count at the moment the hook runs: 0 means it ran before the insert
  // was committed, 1 after.
  auto hook = [&] { seen.push_back(count("a")); };

  AfterCommit(root, hook);  // no transaction: at once
  ASSERT_EQ(seen, std::vector<int64_t>({0}));

  ASSERT_TRUE(inj_->Transaction(root, [&](const Ctx& outer) -> Status {
    KV_CHECK(insert(outer, "a", 1));
    AfterCommit(outer, hook);
    KV_CHECK(inj_->Transaction(outer, [&](const Ctx& inner) -> Status {
      AfterCommit(inner, hook);
      return {};
    }));
    // Only the entry from the immediate call is there; the outer hook and the joined call's hook
    // are both still waiting.
    EXPECT_EQ(seen.size(), 1u);  // the joined call commits nothing
    return {};
  }));
  // Both hooks ran after the one outermost commit, so each saw the row: 0 from the first call,
  // then 1 and 1.
  EXPECT_EQ(seen, std::vector<int64_t>({0, 1, 1}));

  // A body that fails, one that throws and a commit that fails each drop their hooks.
  ASSERT_TRUE(pool_->exec_script(::tools::testing::test_ctx(),
                                 "CREATE TABLE p (v int PRIMARY KEY);"
                                 "CREATE TABLE d (v int REFERENCES p(v) DEFERRABLE INITIALLY DEFERRED)"));
  EXPECT_FALSE(inj_->Transaction(root, [&](const Ctx& c) -> Status {
    AfterCommit(c, hook);
    return pf::fail("body fails");
  }));
  EXPECT_THROW((void)inj_->Transaction(root,
                                       [&](const Ctx& c) -> Status {
                                         AfterCommit(c, hook);
                                         throw std::runtime_error("abort");
                                       }),
               std::runtime_error);
  EXPECT_FALSE(inj_->Transaction(root, [&](const Ctx& c) -> Status {
    AfterCommit(c, hook);
    // The insert succeeds and the commit fails on the deferred key, so the hook queued above is
    // dropped.
    return insert(c, "d", 7);
  }));
  // A context kept past its transaction's end never runs one.
  Ctx kept;
  ASSERT_TRUE(inj_->Transaction(root, [&](const Ctx& c) -> Status {
    // The copy keeps the handle of a transaction that has ended by the time it is used below.
    // AfterCommit must notice that it is finished rather than queue the hook or run it at once.
    kept = c;
    return {};
  }));
  AfterCommit(kept, hook);
  EXPECT_EQ(seen.size(), 3u);
}

// Begin has no error result of its own: the failed connection stays on the handle, the body is
// still called, and its first statement returns the failure. The outermost call then wraps it like
// an error of the body.
TEST(Injector, BeginFailureSurfacesAtTheFirstStatement) {
  auto down =
      ::tools::db::Pool::create(::tools::db::Dialect::Postgres,
                                []() -> Result<std::unique_ptr<::tools::db::Conn>> { return pf::fail("server down"); });
  auto inj = NewDBInjector(down);
  auto ext = NewDBExtractor(down);
  bool called = false;
  Status s = inj->Transaction(Ctx(), [&](const Ctx& c) -> Status {
    called = true;
    auto r = ext->ExtractDB(c).exec(::tools::testing::test_ctx(), "SELECT 1");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_TRUE(called);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "db injector Transaction f failed: db Pool acquire failed: server down");
}

}  // namespace
}  // namespace db_connector::tx
