// The manager as it is started (build/bin/manager run --migrate, as a child process on the project's
// servers): a user logs in by password, the module API turns the session into the snapshot of the calling
// module, and the user's entity rights decide the data-restriction routes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/internal/helpers/password.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One `manager run --migrate` child with its own folder, port and databases; killed at the end.
class ManagerProcess {
 public:
  ManagerProcess(const fs::path& dir, const std::map<std::string, std::string>& env) : dir_(dir) {
    std::vector<std::string> es{"PATH=/usr/bin:/bin", "HOME=" + dir.string()};
    for (const auto& [k, v] : env) es.push_back(k + "=" + v);
    std::vector<std::string> args{manager::cmd::testing::manager_binary().string(), "--config",
                                  (dir / "none.json").string(), "run", "--migrate"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : es) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ManagerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string out() const { return manager::cmd::testing::slurp(dir_ / ".stdout") + manager::cmd::testing::slurp(dir_ / ".stderr"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class ManagerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-access-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = free_port();
    const std::map<std::string, std::string> env = {
        {"KESTROVANE_CORE_STRUCT_DB_DSN", db_.dsn()},
        {"KESTROVANE_CORE_REDIS_PORT", std::to_string(::tools::testing::redis_port())},
        {"KESTROVANE_CORE_REDIS_DB", std::to_string(redis_.index())},
        {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(redis_tokens_.index())},
        {"KESTROVANE_CORE_RABBIT_MQ_PORT", std::to_string(::tools::testing::rabbit_port())},
        {"KESTROVANE_CORE_RABBIT_MQ_USER", "guest"},
        {"KESTROVANE_CORE_RABBIT_MQ_PASSWORD", "guest"},
        {"KESTROVANE_CORE_HTTP_PORT", std::to_string(port_)},
        {"KESTROVANE_CORE_DISCOVERY_ADDRESS", "http://127.0.0.1:" + std::to_string(free_port())},
        {"KESTROVANE_CORE_SHARED_SECRET_KEY", "module-secret-of-this-test"},
        {"KESTROVANE_CORE_LOG_FILE", (dir_ / "manager.log").string()},
        {"KESTROVANE_CORE_SYSTEM_LOG_FILE", (dir_ / "system.log").string()},
        {"KESTROVANE_CORE_STORAGE_PATH", (dir_ / "storage").string()},
        {"KESTROVANE_CORE_TMP_STORAGE_PATH", (dir_ / "storage/tmp").string()},
        {"KESTROVANE_CORE_PLUGINS_PATH", (dir_ / "plugins").string()},
        {"KESTROVANE_CORE_PLUGIN_SOCKET_PATH", (dir_ / "sock/").string()},
        {"KESTROVANE_CORE_RPC_SOCKET_PATH", (dir_ / "sock/").string()},
    };
    manager_ = std::make_unique<ManagerProcess>(dir_, env);
    ::tools::http_client::ClientSettings s;
    s.timeout = 5s;
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(s);
    for (int i = 0; i < 600 && manager_->running(); ++i) {
      if (auto r = client_->get(::tools::platform::Ctx(), url("/api/health-check")); r && r->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the manager did not come up:\n" << manager_->out();
  }
  void TearDown() override {
    manager_.reset();
    fs::remove_all(dir_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::pair<int, Json> send(const std::string& method, const std::string& path, const Json& body,
                            ::tools::http_client::Headers headers = {}) {
    ::tools::http_client::Request r{.method = method, .url = url(path), .headers = std::move(headers), .body = ""};
    if (!body.is_null()) {
      r.headers.set("Content-Type", "application/json");
      r.body = body.dump();
    }
    auto res = client_->Do(::tools::platform::Ctx(), r);
    EXPECT_TRUE(res) << method << " " << path << ": " << res.error().what();
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto r = conn_->query_row(sql + " RETURNING id", p);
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
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
};

TEST_F(ManagerProcessTest, LogInCheckAccessAndEntityRightsOnDataRestrictions) {
  conn_ = db_.connect();
  const auto hash = *manager::internal::helpers::HashPassword("Secret123");
  const auto role = id_of("INSERT INTO role (name, create_date, update_date) VALUES ('analysts', now(), now())");
  for (const auto& [module, code] : std::vector<std::pair<std::string, int>>{{"manager", 4}, {"dashboard", 2}}) {
    ASSERT_TRUE(conn_->exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, ?, ?)",
                            {role, module, code}));
  }
  auto user = [&](const std::string& name) {
    return id_of("INSERT INTO app_users (username, first_name, last_name, search, password_hash, auth_method, role_id,"
                 " create_date, update_date) VALUES (?, 'F', 'L', ?, ?, 'api', ?, now(), now())",
                 {name, name, hash, role});
  };
  const auto ann = user("ann"), bob = user("bob");
  const auto dataset = id_of("INSERT INTO dataset (name, create_date, update_date) VALUES ('sales', now(), now())");
  ASSERT_TRUE(conn_->exec("INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('dataset', ?, ?)", {dataset, bob}));
  ASSERT_TRUE(conn_->exec("INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('dataset', ?, ?, 1)",
                          {dataset, ann}));

  const auto ann_token = log_in("ann", "Secret123"), bob_token = log_in("bob", "Secret123");
  ASSERT_FALSE(ann_token.empty());

  // The module API: the snapshot for the calling module; without the module secret 401.
  ::tools::http_client::Headers module{{"Module-Name", "dashboard"}, {"Module-Token", "module-secret-of-this-test"}};
  auto [ok, snapshot] = send("POST", "/api/module/v1/check-access", {{"token", ann_token}}, module);
  ASSERT_EQ(ok, 200) << snapshot.dump();
  EXPECT_EQ(snapshot["user_access_info"]["has_access_codes"], Json::array({2}));
  EXPECT_EQ(snapshot["user_access_info"]["user_id"], ann);
  EXPECT_EQ(send("POST", "/api/module/v1/check-access", {{"token", ann_token}}, {{"Module-Name", "dashboard"}}).first, 401);
  EXPECT_EQ(send("GET", "/api/module/v1/check-access/logs", nullptr, {{"Authorization", "Bearer " + ann_token}}).second,
            (Json{{"has_access", false}}));

  // Entity rights on the data restrictions: ann reads, bob (the owner) edits.
  const std::string base = "/api/v1/dataset/" + std::to_string(dataset) + "/data-restrictions";
  ::tools::http_client::Headers as_ann{{"Authorization", "Bearer " + ann_token}};
  ::tools::http_client::Headers as_bob{{"Authorization", "Bearer " + bob_token}};
  EXPECT_EQ(send("PUT", base + "/allow-all/rules", {{"name", "north"}, {"users", {ann}}}, as_ann).first, 403);
  EXPECT_EQ(send("PUT", base + "/allow-all/rules", {{"name", "north"}, {"users", {ann}}}, as_bob).first, 204);
  auto [listed, rules] = send("GET", base + "/allow-all/rules", nullptr, as_ann);
  ASSERT_EQ(listed, 200) << rules.dump();
  EXPECT_EQ(rules["total"], 1);
  EXPECT_EQ(rules["rows"][0]["users_count"], 1);
  EXPECT_EQ(send("GET", "/api/v1/dataset/999999/data-restrictions/allow-all/rules", nullptr, as_ann).first, 404);
}

}  // namespace
