// The default super user after `manager migrate` and `manager create-user`, the manager run as a child
// process against a fresh PostgreSQL database (configuration through the environment).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "manager/backend/cmd/tests/cli_support.hpp"

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/helpers/password.hpp"

namespace fs = std::filesystem;

namespace {

using manager::cmd::testing::manager_binary;
using manager::cmd::testing::slurp;

using manager::cmd::testing::Exit;

class UsersCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-manager-users-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    conn_ = pg_.connect();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Exit manager(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + dir_.string(),
                                    "KESTROVANE_CORE_STRUCT_DB_DSN=" + pg_.dsn(),
                                    "KESTROVANE_CORE_PLUGIN_SOCKET_PATH=" + (dir_ / "sock/").string(),
                                    "KESTROVANE_CORE_PLUGINS_PATH=" + (dir_ / "plugins/").string(),
                                    "KESTROVANE_CORE_STORAGE_PATH=" + (dir_ / "storage").string(),
                                    "KESTROVANE_CORE_TMP_STORAGE_PATH=" + (dir_ / "storage/tmp").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), {manager_binary().string(), "--config", (dir_ / "none.json").string()});
    fs::path out = dir_ / ".out", err = dir_ / ".err";
    return manager::cmd::testing::run_child(std::move(args), std::move(env), out, err);
  }

  std::string scalar(const std::string& sql) {
    auto r = conn_->query_row(::tools::testing::test_ctx(), sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
    return r && r->size() > 0 ? (*r)[0].to_text() : "";
  }

  fs::path dir_;
  tools::testing::PgDatabase pg_;
  std::unique_ptr<tools::db::postgres::PgConn> conn_;
};

TEST_F(UsersCommands, MigrateCreatesTheDefaultSuperUserOnce) {
  const std::string password = "Initial-Secret-42";
  const std::string env = "KESTROVANE_CORE_DEFAULT_USER_PASSWORD=" + password;
  auto first = manager({"migrate"}, {env});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Create user"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("login: admin"), std::string::npos) << first.out;
  EXPECT_EQ((first.out + first.err).find(password), std::string::npos);

  EXPECT_EQ(scalar("SELECT count(*) FROM app_users"), "1");
  EXPECT_EQ(scalar("SELECT super_user::text || '|' || coalesce(auth_method, '<null>') FROM app_users"), "true|");
  const std::string hash = scalar("SELECT password_hash FROM app_users");
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u) << hash;
  EXPECT_TRUE(manager::internal::helpers::CheckPassword(hash, password));
  const std::string before = scalar("SELECT row_to_json(u)::text FROM app_users u");

  // A second run, even with another initial password, leaves the row as it was.
  auto second = manager({"migrate"}, {"KESTROVANE_CORE_DEFAULT_USER_PASSWORD=changed-password"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("Create user"), std::string::npos);
  EXPECT_EQ(scalar("SELECT row_to_json(u)::text FROM app_users u"), before);

  // A deleted admin counts as existing: it never comes back with the initial password.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE app_users SET is_deleted = true"));
  auto third = manager({"migrate"}, {env});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(scalar("SELECT count(*) FROM app_users"), "1");
}

TEST_F(UsersCommands, EmptyInitialPasswordCreatesNoAdmin) {
  auto r = manager({"migrate"}, {"KESTROVANE_CORE_DEFAULT_USER_PASSWORD="});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cmd - executeMigrations setDefaultUser failed: "), std::string::npos) << r.err;
  EXPECT_EQ(scalar("SELECT count(*) FROM app_users"), "0");
}

TEST_F(UsersCommands, CreateUser) {
  ASSERT_EQ(manager({"migrate"}).status, 0);
  auto ok = manager({"create-user", "--username", "  olga ", "--password", " пароль ", "--email", " o@example.org ",
                     "--first-name", " Olga", "--super-user"});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(scalar("SELECT auth_method || '|' || username || '|' || email || '|' || first_name || '|' || super_user"
                   " FROM app_users WHERE username = 'olga'"),
            "cli|olga|o@example.org| Olga|true");
  EXPECT_TRUE(manager::internal::helpers::CheckPassword(
      scalar("SELECT password_hash FROM app_users WHERE username = 'olga'"), "пароль"));

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"create-user", "--username", "olga", "--password", "another-one"}, "User exist"},
      {{"create-user", "--username", "admin", "--password", "secret"}, "User exist"},
      {{"create-user", "--username", "new", "--password", " abcde "}, "Low password"},
  };
  for (auto& c : cases) {
    auto r = manager(c.args);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out << "|" << r.err;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM app_users"), "2");
}

}  // namespace

namespace {

TEST_F(UsersCommands, RunRefusesAShortSecretKey) {
  ASSERT_EQ(manager({"migrate"}).status, 0);
  auto r = manager({"run"}, {"KESTROVANE_CORE_SECRET_KEY=too-short",
                             "KESTROVANE_CORE_REDIS_PORT=" + std::to_string(tools::testing::redis_port()),
                             "KESTROVANE_CORE_RABBIT_MQ_PORT=" + std::to_string(tools::testing::rabbit_port()),
                             "KESTROVANE_CORE_RABBIT_MQ_USER=guest", "KESTROVANE_CORE_RABBIT_MQ_PASSWORD=guest",
                             "KESTROVANE_CORE_LOG_FILE=" + (dir_ / "manager.log").string(),
                             "KESTROVANE_CORE_SYSTEM_LOG_FILE=" + (dir_ / "system.log").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("secret_key must hold at least 32 bytes"), std::string::npos) << r.out << "|" << r.err;
}

}  // namespace
