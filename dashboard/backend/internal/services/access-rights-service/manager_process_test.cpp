// The manager's details of rights rows from the manager as it is started (build/bin/manager run --migrate,
// a child process on the project's servers), reached through the gateway's discovery as the dashboard
// reaches it: what the manager does not return is dropped by FilterUsers and LoadGroups and kept by
// LoadUsers; a manager that went away is 502 "bad gateway".
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace dashboard::internal::services::access_rights_service {
namespace {

namespace fs = std::filesystem;
namespace gw = ::tools::remote::gateway_client::testing;
namespace uc = ::tools::user_context;
using namespace std::chrono_literals;

// Given both to the started manager and to the client, and the two must match for the module calls
// to be accepted.
constexpr const char* kSecret = "module-secret-of-this-test";

// Runs the service against a manager in its own process, with separate databases for the manager
// and the dashboard and two Redis databases for the manager.
class RealManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. An id can be used again
    // later, so leftovers under the same name are removed first.
    dir_ = fs::temp_directory_path() / ("kv-dash-rights-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Chosen before the child starts, because the child, the readiness check and the gateway
    // address all need the same port.
    port_ = ::tools::testing::free_port();
    auto env = manager::cmd::testing::run_env(dir_, manager_db_.dsn(), port_,
                                              {{"KESTROVANE_CORE_REDIS_DB", std::to_string(redis_.index())},
                                               {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens_.index())},
                                               {"KESTROVANE_CORE_SHARED_SECRET_KEY", kSecret}});
    manager_ = std::make_unique<manager::cmd::testing::ManagerProcess>(
        dir_, std::vector<std::string>{"--config", (dir_ / "none.json").string(), "run", "--migrate"}, env);
    // The started manager migrates its own schema, so the rows below can be inserted only once it
    // is ready. If this fails, GoogleTest skips the test body but still runs TearDown.
    ASSERT_TRUE(manager_->wait_ready(port_)) << "the manager did not come up:\n" << manager_->out() << manager_->err();
    auto conn = manager_db_.connect();
    // Users 21 and 22 and group 3 are the only ids the test expects the manager to find. The table
    // name is quoted because group is a reserved word in SQL.
    auto st = conn->exec_script(::tools::testing::test_ctx(), R"sql(
      INSERT INTO app_users (id, username, first_name, create_date, update_date) VALUES
        (21, 'ann', 'Ann', now(), now()), (22, 'bob', 'Bob', now(), now());
      INSERT INTO "group" (id, name, search) VALUES (3, 'g3', 'g3');
    )sql");
    ASSERT_TRUE(st) << st.error().what();
    {
      // The block closes this connection as soon as the dashboard schema is migrated, before the
      // service gets its pool.
      auto dash = dashboard_db_.connect();
      auto runner = migrations::new_runner(*dash, "1.7.0.5");
      // The runner is checked first, so a failed one is not dereferenced.
      ASSERT_TRUE(runner && (*runner)->migrate(::tools::testing::test_ctx()));
    }
    gateway_.set("manager", "http://127.0.0.1:" + std::to_string(port_));
    auto client = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway_, gw::TestHTTP()), "dashboard", kSecret, gw::FastOptions());
    service_ = NewAccessRightsService(NewAccessRightsRepo(::db_connector::tx::NewDBExtractor(dashboard_db_.pool())),
                                      client, log_.logger);
  }
  // The process object is released before its directory is deleted. The databases are members, so
  // they are destroyed only after TearDown has returned.
  void TearDown() override {
    manager_.reset();
    fs::remove_all(dir_);
  }
  ::tools::platform::Ctx caller() const {
    // An ordinary user without groups; the id is one of the users inserted in SetUp.
    return uc::UserContext::New(
        ::tools::testing::test_ctx(),
        {uc::WithUserInfo(std::make_shared<uc::UserAccessInfo>(uc::UserAccessInfo{
            .has_access_codes = std::nullopt, .user_id = 21, .groups_id = std::nullopt, .is_super_user = false}))});
  }

  ::tools::testing::PgDatabase manager_db_, dashboard_db_;
  ::tools::testing::RedisDb redis_, tokens_;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<manager::cmd::testing::ManagerProcess> manager_;
  gw::FakeGateway gateway_;
  gw::MemoryLog log_;
  std::shared_ptr<Service> service_;
};

TEST_F(RealManager, WhatTheManagerDoesNotReturnIsDroppedOrKeptThenBadGateway) {
  const auto c = caller();
  // Each list mixes one id the manager has with one it does not, so keeping and dropping are both
  // seen in a single answer.
  std::vector<models::UsersRights> asked{{.user_id = 21, .access_right = 1}, {.user_id = 9999, .access_right = 2}};
  std::vector<models::UsersRights> stored{{.user_id = 9999, .access_right = 1}, {.user_id = 22, .access_right = 1}};
  std::vector<models::GroupsRights> groups{{.group_id = 8888, .access_right = 1}, {.group_id = 3, .access_right = 2}};
  auto st = tools::WaitFirstError(
      c, {service_->FilterUsers(c, &asked), service_->LoadUsers(c, &stored), service_->LoadGroups(c, &groups)});
  // On failure the service's log is printed too, as it holds the details of the manager's error.
  ASSERT_TRUE(st) << st.error().what() << "\n" << log_.text();
  ASSERT_EQ(asked.size(), 1u);  // the unknown user is dropped from a write
  EXPECT_EQ(asked[0].user_id, 21u);
  ASSERT_TRUE(asked[0].user);
  EXPECT_EQ(asked[0].user->username, "ann");
  ASSERT_EQ(stored.size(), 2u);  // a stored row stays, without details
  EXPECT_FALSE(stored[0].user);
  // The known user comes second, behind one without a record, so the record must be matched by id
  // and not by position.
  ASSERT_TRUE(stored[1].user);
  EXPECT_EQ(stored[1].user->first_name, "Bob");
  ASSERT_EQ(groups.size(), 1u);  // an unknown group is dropped
  EXPECT_EQ(groups[0].group_id, 3u);
  EXPECT_EQ(groups[0].group->name, "g3");

  // The manager stops: its details cannot be had.
  manager_->signal(SIGTERM);
  // Waits until the process has ended, so the next call cannot reach a manager that is still
  // shutting down. Exit code 0 shows that it handled SIGTERM itself and was not killed by it.
  EXPECT_EQ(manager_->wait(), 0);
  // User 21 was found a moment ago, so only the stopped manager can explain the failure below.
  std::vector<models::UsersRights> more{{.user_id = 21, .access_right = 1}};
  auto down = tools::WaitFirstError(c, {service_->FilterUsers(c, &more)});
  ASSERT_FALSE(down);
  const auto* e = ::tools::server_errors::find_service_error(down.error());
  ASSERT_NE(e, nullptr) << down.error().what();
  EXPECT_EQ(e->HttpCode, 502);
  EXPECT_EQ(e->Type, "bad gateway");
  // The row stays: a failed request must not empty the list the way an answer without the user
  // would.
  EXPECT_EQ(more.size(), 1u);
}

}  // namespace
}  // namespace dashboard::internal::services::access_rights_service
