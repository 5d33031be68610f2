// The manager as it is started (build/bin/manager run --migrate, as a child process on the project's
// servers): a user logs in by password, the module API turns the session into the snapshot of the calling
// module, and the user's entity rights decide the data-restriction routes.
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"
#include "manager/backend/internal/helpers/password.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using manager::cmd::testing::ManagerProcess;

// Starts a manager process for each test, with a port, a directory, a database and two Redis
// databases of its own. The tests reach it over HTTP; conn_ writes the rows they need straight
// into its database.
class ManagerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that overlap out of each other's directory. The removal that
    // follows clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("kv-access-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Picked before the environment is built, since the child is told its port there and url()
    // uses the same number.
    port_ = ::tools::testing::free_port();
    // The child has to work on the databases this fixture holds, and the secret must equal the
    // Module-Token the test sends, or the module routes answer 401.
    auto env =
        manager::cmd::testing::run_env(dir_, db_.dsn(), port_,
                                       {{"KESTROVANE_CORE_REDIS_DB", std::to_string(redis_.index())},
                                        {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(redis_tokens_.index())},
                                        {"KESTROVANE_CORE_SHARED_SECRET_KEY", "module-secret-of-this-test"}});
    // Nothing here writes none.json, so the settings the test relies on are those in env. With
    // --migrate the child sets up the tables the test inserts into.
    manager_ = std::make_unique<ManagerProcess>(
        dir_, std::vector<std::string>{"--config", (dir_ / "none.json").string(), "run", "--migrate"}, env);
    ::tools::http_client::ClientSettings s;
    s.timeout = 5s;
    // A redirect comes back with its own status, so a wrong path cannot pass unseen by being
    // followed.
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(s);
    // A fatal failure in SetUp skips the test body but still runs TearDown, so the directory is
    // removed in that case too.
    ASSERT_TRUE(manager_->wait_ready(port_)) << "the manager did not come up:\n" << manager_->out() << manager_->err();
  }
  void TearDown() override {
    // The process goes before its directory, and while the databases it uses still exist, since
    // those live until the fixture is destroyed.
    manager_.reset();
    fs::remove_all(dir_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::pair<int, Json> send(const std::string& method, const std::string& path, const Json& body,
                            ::tools::http_client::Headers headers = {}) {
    ::tools::http_client::Request r{.method = method, .url = url(path), .headers = std::move(headers), .body = ""};
    // A null body means a request without body and without content type, as the GET calls need.
    if (!body.is_null()) {
      r.headers.set("Content-Type", "application/json");
      r.body = body.dump();
    }
    auto res = client_->Do(::tools::platform::Ctx(), r);
    EXPECT_TRUE(res) << method << " " << path << ": " << res.error().what();
    // Status 0 matches no expected status, so the caller's own check fails as well.
    if (!res) return {0, nullptr};
    // Parsing without exceptions matters for the 204 answers: an empty body is no JSON and gives a
    // discarded value instead of a throw.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  // RETURNING id is appended to the text, so sql must be a single INSERT without a closing
  // semicolon. After a failure the id is 0.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto r = conn_->query_row(::tools::testing::test_ctx(), sql + " RETURNING id", p);
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
    return r ? *r->get<std::int64_t>("id") : 0;
  }
  std::string log_in(const std::string& name, const std::string& password) {
    auto [status, body] = send("POST", "/api/v1/auth/api/login", {{"username", name}, {"password", password}});
    EXPECT_EQ(status, 200) << body.dump();
    return body.value("access_token", "");
  }

  ::tools::testing::PgDatabase db_;
  ::tools::testing::RedisDb redis_, redis_tokens_;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<ManagerProcess> manager_;
  std::unique_ptr<::tools::http_client::Client> client_;
  // Opened by the test body, once the manager is up. Declared after db_, so it is closed before
  // db_ is destroyed.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
};

// ann and bob share one role, so whatever differs between them on the dataset comes from the owner
// row and the entity right alone.
TEST_F(ManagerProcessTest, LogInCheckAccessAndEntityRightsOnDataRestrictions) {
  conn_ = db_.connect();
  // Made with the manager's own helper, so the login route can verify it. Both users get the same
  // password.
  const auto hash = *manager::internal::helpers::HashPassword("Secret123");
  const auto role = id_of("INSERT INTO role (name, create_date, update_date) VALUES ('analysts', now(), now())");
  // Only right rows are written and no role_module_access row, yet the snapshot for dashboard is
  // expected to carry code 2.
  for (const auto& [module, code] : std::vector<std::pair<std::string, int>>{{"manager", 4}, {"dashboard", 2}}) {
    ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                            "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, ?, ?)",
                            {role, module, code}));
  }
  auto user = [&](const std::string& name) {
    return id_of(
        "INSERT INTO app_users (username, first_name, last_name, search, password_hash, auth_method, role_id,"
        " create_date, update_date) VALUES (?, 'F', 'L', ?, ?, 'api', ?, now(), now())",
        {name, name, hash, role});
  };
  const auto ann = user("ann"), bob = user("bob");
  const auto dataset = id_of("INSERT INTO dataset (name, create_date, update_date) VALUES ('sales', now(), now())");
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('dataset', ?, ?)",
                          {dataset, bob}));
  // Right 1 lets ann list the rules (200) but not add one (403).
  ASSERT_TRUE(conn_->exec(
      ::tools::testing::test_ctx(),
      "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('dataset', ?, ?, 1)",
      {dataset, ann}));

  // The users, the role and the entity rights are in place before the first login, so no snapshot
  // from an earlier state can be cached and no eviction is needed.
  const auto ann_token = log_in("ann", "Secret123"), bob_token = log_in("bob", "Secret123");
  ASSERT_FALSE(ann_token.empty());

  // The module API: the snapshot for the calling module; without the module secret 401.
  ::tools::http_client::Headers module{{"Module-Name", "dashboard"}, {"Module-Token", "module-secret-of-this-test"}};
  auto [ok, snapshot] = send("POST", "/api/module/v1/check-access", {{"token", ann_token}}, module);
  ASSERT_EQ(ok, 200) << snapshot.dump();
  EXPECT_EQ(snapshot["user_access_info"]["has_access_codes"], Json::array({2}));
  EXPECT_EQ(snapshot["user_access_info"]["user_id"], ann);
  EXPECT_EQ(send("POST", "/api/module/v1/check-access", {{"token", ann_token}}, {{"Module-Name", "dashboard"}}).first,
            401);
  // The role's code for manager is 4 and not the 1024 that HasLogsAccess asks for.
  EXPECT_EQ(send("GET", "/api/module/v1/check-access/logs", nullptr, {{"Authorization", "Bearer " + ann_token}}).second,
            (Json{{"has_access", false}}));

  // Entity rights on the data restrictions: ann reads, bob (the owner) edits.
  const std::string base = "/api/v1/dataset/" + std::to_string(dataset) + "/data-restrictions";
  ::tools::http_client::Headers as_ann{{"Authorization", "Bearer " + ann_token}};
  ::tools::http_client::Headers as_bob{{"Authorization", "Bearer " + bob_token}};
  // The refused call comes first and sends the same rule as bob's, so the total of 1 below also
  // shows that it left nothing behind.
  EXPECT_EQ(send("PUT", base + "/allow-all/rules", {{"name", "north"}, {"users", {ann}}}, as_ann).first, 403);
  EXPECT_EQ(send("PUT", base + "/allow-all/rules", {{"name", "north"}, {"users", {ann}}}, as_bob).first, 204);
  auto [listed, rules] = send("GET", base + "/allow-all/rules", nullptr, as_ann);
  ASSERT_EQ(listed, 200) << rules.dump();
  EXPECT_EQ(rules["total"], 1);
  EXPECT_EQ(rules["rows"][0]["users_count"], 1);
  // A dataset that does not exist is answered with 404 and not with the 403 of a missing right.
  EXPECT_EQ(send("GET", "/api/v1/dataset/999999/data-restrictions/allow-all/rules", nullptr, as_ann).first, 404);
}

}  // namespace
