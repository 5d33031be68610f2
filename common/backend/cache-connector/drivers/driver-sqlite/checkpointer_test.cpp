// The store's WAL checkpoints: on the checkpointer's thread once the WAL passes its first bound, inline on
// the committing connection once it passes the second (also after the thread has stopped).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include "common/backend/cache-connector/drivers/driver-sqlite/checkpointer.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using cache_connector::drivers::driver_sqlite::Checkpointer;
using cache_connector::drivers::driver_sqlite::ConnectionPragmas;

namespace {

// n transactions of one 3 KiB row each (a frame or two apiece).
void commits(tools::db::Conn& c, int n) {
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(c.exec_script(::tools::testing::test_ctx(), "insert into t (v) values (randomblob(3000))").has_value());
}

std::int64_t count(tools::db::Conn& c) {
  auto r = c.query(::tools::testing::test_ctx(), "select count(*) from t");
  return r && !r->rows.empty() ? *r->rows[0][0].get_if<std::int64_t>() : -1;
}

}  // namespace

TEST(SqliteCheckpointer, RunsOnItsThreadAndStopsCleanly) {
  tools::testing::SqliteFile file;
  auto c = file.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), ConnectionPragmas()).has_value());
  ASSERT_TRUE(
      c->exec_script(::tools::testing::test_ctx(), "create table t (id integer primary key, v blob)").has_value());
  Checkpointer cp(file.path(), ConnectionPragmas(), 50, 1000000);
  cp.Attach(c->native());
  commits(*c, 200);
  for (int i = 0; i < 500 && cp.Runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(cp.Runs(), 0);
  cp.Stop();
  cp.Stop();
  commits(*c, 10);  // a commit after the stop still goes in
  EXPECT_EQ(count(*c), 210);
}

TEST(SqliteCheckpointer, InlineBoundHoldsWithoutTheThread) {
  tools::testing::SqliteFile file;
  auto c = file.connect();
  ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), ConnectionPragmas()).has_value());
  ASSERT_TRUE(
      c->exec_script(::tools::testing::test_ctx(), "create table t (id integer primary key, v blob)").has_value());
  Checkpointer cp(file.path(), ConnectionPragmas(), 50, 100);
  cp.Stop();
  cp.Attach(c->native());
  commits(*c, 400);  // about 800 frames: unbounded, the WAL would pass 3 MiB
  const auto wal = std::filesystem::file_size(file.path() + "-wal");
  EXPECT_LT(wal, 1u << 20) << wal;
  EXPECT_EQ(count(*c), 400);
}
