// `manager migrate` as a child process against a fresh PostgreSQL database, configured through the
// environment (prefix kestrovane_core).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "manager/backend/cmd/tests/cli_support.hpp"

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace fs = std::filesystem;

namespace {

using manager::cmd::testing::manager_binary;
using manager::cmd::testing::slurp;

using manager::cmd::testing::Exit;

// Runs the manager binary as a child process and checks what it did from outside, through its exit
// status, its captured output and, where a database is in play, the rows it left. The fixture
// gives each test a folder of its own, `manager` builds the command line and environment, and
// `scalar` reads one value back as text. The database tests query over a connection opened before
// the first run, so they see what the child committed and not only what it printed.
class MigrateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes that run side by side, and the test name separates
    // the tests within one process.
    dir_ = fs::temp_directory_path() / ("kv-manager-migrate-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder of the same name may be left over from an earlier run. A
    // missing folder is not an error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the manager with the metadata database of this test; gives up after 60 s.
  Exit manager(std::vector<std::string> args, const std::string& dsn, const std::string& tag = "") {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + dir_.string(),
                                    "KESTROVANE_CORE_STRUCT_DB_DSN=" + dsn,
                                    "KESTROVANE_CORE_PLUGIN_SOCKET_PATH=" + (dir_ / "sock/").string(),
                                    "KESTROVANE_CORE_STORAGE_PATH=" + (dir_ / "storage").string(),
                                    "KESTROVANE_CORE_TMP_STORAGE_PATH=" + (dir_ / "storage/tmp").string()};
    // The global option goes before the subcommand: {"migrate"} becomes `manager --config
    // <dir>/none.json migrate`. The fixture never creates none.json, so the settings of a test
    // come from the environment.
    args.insert(args.begin(), {manager_binary().string(), "--config", (dir_ / "none.json").string()});
    // Runs that overlap within one test need different tags, or they would share output files. Tag
    // "2" gives .out2 and .err2.
    fs::path out = dir_ / (".out" + tag), err = dir_ / (".err" + tag);
    return manager::cmd::testing::run_child(std::move(args), std::move(env), out, err);
  }

  // Returns "" after a failed query, which is also recorded as a non-fatal failure, and for an
  // empty row. Numbers arrive as text too, hence comparisons such as "61".
  std::string scalar(tools::db::Conn& c, const std::string& sql) {
    auto r = c.query_row(::tools::testing::test_ctx(), sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
    return r && r->size() > 0 ? (*r)[0].to_text() : "";
  }

  fs::path dir_;
};

TEST_F(MigrateCommand, MigratesDowngradesAndMigratesAgain) {
  tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  auto up = manager({"migrate"}, pg.dsn());
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.out.find("Migrations completed, current repository version is up to date"), std::string::npos);
  EXPECT_EQ(scalar(*conn, "SELECT version FROM version"), "1.7.0.1");
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM migrations WHERE state = 'success'"), "61");

  auto down = manager({"migrate", "--downgrade", "1.5.0.4"}, pg.dsn());
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(scalar(*conn, "SELECT version FROM version"), "1.5.0.4");
  // A downgrade keeps the rows of the reverted migrations and marks them, here four of them.
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM migrations WHERE state = 'undone'"), "4");

  auto again = manager({"migrate"}, pg.dsn());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(scalar(*conn, "SELECT version FROM version"), "1.7.0.1");

  // Versions that no migration has are refused and change nothing; the current one is known.
  for (const char* unknown : {"9.9.9.9", "1.5.0.99", "0.0.0.0"}) {
    // The three cases lie above the known versions, between them and below the first one, 1.0.0.0.
    auto r = manager({"migrate", "--downgrade", unknown}, pg.dsn());
    EXPECT_EQ(r.status, 1) << unknown << r.out;
    EXPECT_NE(r.err.find(std::string("cmd - Downgrade Invoke failed: cmd - Downgrade Downgrade failed: "
                                     "unknown downgrade version ") +
                         unknown + "; known versions: 1.0.0.0, "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1.5.0.4, "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Downgrade completed"), std::string::npos);
    EXPECT_EQ(scalar(*conn, "SELECT version FROM version"), "1.7.0.1");
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM migrations WHERE state = 'success'"), "61");
  }
  auto current = manager({"migrate", "--downgrade", "1.7.0.1"}, pg.dsn());
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(scalar(*conn, "SELECT version FROM version"), "1.7.0.1");

  // Text that is no version fails while it is parsed, so the message differs from that of a
  // well-formed but unknown version.
  auto bad = manager({"migrate", "--downgrade", "latest"}, pg.dsn());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cmd - Downgrade Invoke failed: cmd - Downgrade constructor failed: "
                         "provideDBMigrationManager: version parse failed"),
            std::string::npos)
      << bad.err;
}

// A migration that fails is recorded as failed and the command ends with status 1.
TEST_F(MigrateCommand, FailingMigrationEndsWithStatusOne) {
  tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(),
                                "CREATE TABLE dataset_lock (x int)"));  // 1.0.7.1 cannot create its table
  auto r = manager({"migrate"}, pg.dsn());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("cmd - Migrate executeMigrations failed: cmd - executeMigrations Invoke failed: "
                       "migration (type: versioned, version: 1.0.7.1) failed: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(scalar(*conn, "SELECT state FROM migrations WHERE version = '1.0.7.1'"), "failure");
  EXPECT_EQ(scalar(*conn, "SELECT state FROM migrations WHERE version = '1.0.5.2'"), "success");
  // Migrations after the failed one stay registered and are not tried, while those before it keep
  // their success; the recorded version therefore stops at 1.0.5.2.
  EXPECT_EQ(scalar(*conn, "SELECT state FROM migrations WHERE version = '1.0.7.2'"), "registered");
  EXPECT_EQ(scalar(*conn, "SELECT version FROM version"), "1.0.5.2");

  auto unreachable = manager({"migrate"}, "host=127.0.0.1 port=1 user=postgres dbname=none connect_timeout=2");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("cmd - Migrate executeMigrations failed: "), std::string::npos) << unreachable.err;
}

// Four runs at once on one empty database: all end with status 0, one applies the migrations, the others
// wait for it and find nothing to do.
TEST_F(MigrateCommand, ConcurrentRunsFollowOneAnother) {
  tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  constexpr int kRuns = 4;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<Exit> results(kRuns);
  {
    // The end of this block joins the threads, so all results are complete before the loop below
    // reads them.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kRuns; ++i)
      ts.emplace_back([&, i] { results[i] = manager({"migrate"}, pg.dsn(), std::to_string(i)); });
  }
  int applied = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("duplicate key"), std::string::npos) << r.err;
    // Adds 1 for the run that printed the baseline line and 0 for the others.
    applied += r.out.find("Executing baseline migration: version 1.0.0.0") != std::string::npos;
  }
  EXPECT_EQ(applied, 1);
  // Equal totals here and in the next query mean that no row was added twice or left in another
  // state.
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM migrations"), "61");
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM migrations WHERE state = 'success'"), "61");
  EXPECT_EQ(scalar(*conn, "SELECT version FROM version"), "1.7.0.1");
}

// Connection strings that libpq cannot read: the error names the problem, never the password.
TEST_F(MigrateCommand, MalformedDsnNeverPrintsThePassword) {
  // The first string never closes the bracket of its IPv6 host; the second has a word without an
  // equals sign.
  for (const char* dsn : {"postgresql://u:PW-4711@[::1/x", "host=127.0.0.1 password:PW-4711"}) {
    auto r = manager({"migrate"}, dsn);
    EXPECT_EQ(r.status, 1) << dsn;
    EXPECT_NE(r.err.find("cmd - provideDb ConnectDB failed"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("PW-4711"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
