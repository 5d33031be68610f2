#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/env.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace tt = tools::testing;

TEST(TestingSupport, FreshDatabasesAreDroppedAtTheEnd) {
  std::string pg_name, my_name, lite_dir;
  {
    tt::PgDatabase pg;
    tt::MariaDatabase my;
    tt::SqliteFile lite;
    pg_name = pg.name();
    my_name = my.name();
    lite_dir = lite.dir().string();
    ASSERT_TRUE(pg.connect()->exec_script(::tools::testing::test_ctx(), "CREATE TABLE t (x int)"));
    ASSERT_TRUE(my.connect()->exec_script(::tools::testing::test_ctx(), "CREATE TABLE t (x int)"));
    ASSERT_TRUE(lite.connect()->exec_script(::tools::testing::test_ctx(), "CREATE TABLE t (x int)"));
    EXPECT_TRUE(std::filesystem::exists(lite.path()));
  }
  tt::PgDatabase other;
  auto left = other.connect()->query_row(::tools::testing::test_ctx(),
                                         "SELECT count(*) AS n FROM pg_database WHERE datname = ?", {pg_name});
  ASSERT_TRUE(left) << left.error().what();
  EXPECT_EQ(left->get<int64_t>("n").value(), 0);
  tt::MariaDatabase other_my;
  auto left_my = other_my.connect()->query(::tools::testing::test_ctx(), "SHOW DATABASES LIKE '" + my_name + "'");
  ASSERT_TRUE(left_my);
  EXPECT_TRUE(left_my->rows.empty());
  EXPECT_FALSE(std::filesystem::exists(lite_dir));
}

TEST(TestingSupport, RedisIndexesAreExclusiveAndFlushed) {
  std::set<int> seen;
  int first;
  {
    tt::RedisDb a;
    first = a.index();
    ASSERT_TRUE(a.client()->set(::tools::testing::test_ctx(), "left-over", "1"));
    tt::RedisDb b;
    EXPECT_NE(a.index(), b.index());
    EXPECT_GE(a.index(), 1);
    EXPECT_LT(a.index(), 64);
  }
  // The index is free again, and empty.
  tt::RedisDb c;
  tools::redis::Options o = c.options();
  o.db = first;
  EXPECT_EQ(tools::redis::Client(o).get(::tools::testing::test_ctx(), "left-over").value(), std::nullopt);
}

// Ports for a test's servers lie below the range outgoing connections draw from, and one process never gets
// the same port twice, even before it has bound the first.
TEST(TestingSupport, FreePortsAvoidTheEphemeralRangeAndEachOther) {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int p = tt::free_port();
    ASSERT_GT(p, 0);
    EXPECT_LT(p, ephemeral_low);
    EXPECT_TRUE(seen.insert(p).second) << "port " << p << " handed out twice";
  }
  const int first = tt::free_port_block(5);
  ASSERT_GT(first, 0);
  EXPECT_LE(first + 5, ephemeral_low);
  for (int p = first; p < first + 5; ++p) EXPECT_FALSE(seen.contains(p)) << p;
}

// Another process cannot take a port this one was handed out before it is bound: the port's lock file is
// held (a second open description of it is refused the lock, as another process's would be).
TEST(TestingSupport, FreePortsAreClaimedAcrossProcesses) {
  for (const int p : {tt::free_port(), tt::free_port_block(3) + 2}) {
    const auto file = std::filesystem::temp_directory_path() / "kv-test-ports" / std::to_string(p);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "port " << p << " is not claimed";
    ::close(fd);
  }
}

TEST(TestingSupport, UniqueNames) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(tt::unique_name("q"));
  EXPECT_EQ(names.size(), 1000u);
  EXPECT_EQ(names.begin()->substr(0, 2), "q_");
  EXPECT_EQ(names.begin()->size(), 14u);
  EXPECT_EQ(tt::amqp_url(), "amqp://guest:guest@127.0.0.1:" + std::to_string(tt::rabbit_port()) + "/");
}

TEST(TestingSupport, AnUnreachableServerFailsLoudly) {
  std::string what;
  {
    tt::ScopedEnv port("KV_PG_PORT", "1");
    EXPECT_NONFATAL_FAILURE(
        {
          try {
            tt::PgDatabase pg;
          } catch (const tt::ServerUnavailable& e) {
            what = e.what();
          }
        },
        "PostgreSQL is not reachable on 127.0.0.1:1");
  }
  EXPECT_NE(what.find("scripts/servers.sh start pg"), std::string::npos) << what;
}
