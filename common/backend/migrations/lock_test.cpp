#include "common/backend/migrations/lock.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace {

using namespace std::chrono_literals;
using tools::platform::Ctx;

// One database, two connections: the second waits while the first holds the lock, and gets it once the
// first lets go, on every client.
TEST(RunLock, ExcludesASecondConnectionUntilReleased) {
  tools::testing::PgDatabase pg;
  tools::testing::MariaDatabase my;
  tools::testing::SqliteFile lite;
  struct Case {
    const char* name;
    std::unique_ptr<tools::db::Conn> a, b;
  };
  Case cases[] = {{"postgres", pg.connect(), pg.connect()},
                  {"mysql", my.connect(), my.connect()},
                  {"sqlite", lite.connect(), lite.connect()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = migrations::RunLock::acquire(*c.a, ::tools::testing::test_ctx());
    ASSERT_TRUE(first) << first.error().what();
    bool noted = false;
    auto second = migrations::RunLock::acquire(*c.b, Ctx().with_timeout(300ms), [&] { noted = true; });
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<tools::platform::DeadlineExceeded>()) << second.error().what();
    EXPECT_TRUE(noted);
    first->release();
    auto again = migrations::RunLock::acquire(*c.b, Ctx().with_timeout(10s));
    ASSERT_TRUE(again) << again.error().what();
    // Moving keeps one holder.
    migrations::RunLock moved = std::move(*again);
    EXPECT_TRUE(moved.held());
  }
}

}  // namespace
