#pragma once
// One manager process for a whole test suite, with its own metadata database, Redis databases and folder,
// started with `run --migrate` and signed in as the built-in administrator on first use:
//
//   static void SetUpTestSuite() { m_ = new SharedManager("storage-routes", [](const fs::path& dir) { ... }); }
//   static void TearDownTestSuite() { delete m_; }
//   void SetUp() override { ASSERT_TRUE(m_->ready()) << m_->output(); }
//   client.send_json(Ctx(), "GET", m_->url("/themes"), {}, {{"Cookie", m_->admin_cookie()}});
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace manager::cmd::testing {

class SharedManager {
 public:
  // Environment entries beyond run_env's, made once the folder exists (files they point at are written there).
  using Prepare = std::function<std::map<std::string, std::string>(const std::filesystem::path& dir)>;

  explicit SharedManager(const std::string& name, const Prepare& prepare = {}) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("kv-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
    port_ = ::tools::testing::free_port();
    std::map<std::string, std::string> extra = {{"KESTROVANE_CORE_REDIS_DB", std::to_string(redis_.index())},
                                                {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens_.index())}};
    if (prepare)
      for (auto& [k, v] : prepare(dir_)) extra[k] = v;
    env_ = run_env(dir_, db_.dsn(), port_, extra);
    start();
  }
  ~SharedManager() {
    if (running_) (void)stop();
    std::filesystem::remove_all(dir_);
  }

  // Stops the process (SIGTERM) and answers its exit status (-1 past the bound); start() runs it again on the
  // same database, Redis databases, folder and port, so the administrator's session stays valid.
  int stop(std::chrono::milliseconds bound = std::chrono::seconds(40)) {
    running_ = false;
    ready_ = false;
    process_->signal(SIGTERM);
    return process_->wait(bound);
  }
  bool start() {
    process_ = std::make_unique<ManagerProcess>(
        dir_, std::vector<std::string>{"--config", (dir_ / "none.json").string(), "run", "--migrate"}, env_);
    running_ = true;
    ready_ = process_->wait_ready(port_);
    return ready_;
  }
  SharedManager(const SharedManager&) = delete;
  SharedManager& operator=(const SharedManager&) = delete;

  bool ready() const { return ready_; }
  // The process's standard output and error, for failure messages.
  std::string output() const { return process_->out() + process_->err(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path storage() const { return dir_ / "storage"; }
  int port() const { return port_; }
  ::tools::testing::PgDatabase& db() { return db_; }
  // The Redis database indexes it runs on (general, sessions), for a second manager on the same ones.
  int redis_index() const { return redis_.index(); }
  int token_redis_index() const { return tokens_.index(); }
  // The client API address of path ("/themes" -> http://127.0.0.1:<port>/api/v1/themes).
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
  }

  // The administrator's session cookie ("token=..."), signing in on the first call; empty when that failed
  // (login_error() says why).
  const std::string& admin_cookie() {
    if (!cookie_.empty()) return cookie_;
    ::tools::http_client::Client client;
    auto login = client.send_json(::tools::platform::Ctx(), "POST", url("/auth/api/login"),
                                  {{"username", "admin"}, {"password", "pxt580"}});
    std::smatch m;
    const std::string set_cookie = login ? std::string(login->headers.get("Set-Cookie")) : "";
    if (login && login->status == 200 && std::regex_search(set_cookie, m, std::regex("token=([^;]+)"))) {
      cookie_ = "token=" + m[1].str();
    } else {
      login_error_ = login ? std::to_string(login->status) + " " + login->body : login.error().what();
    }
    return cookie_;
  }
  const std::string& login_error() const { return login_error_; }

  // Logs a user in by password and answers the session's access token, or why it failed.
  ::tools::platform::Result<std::string> access_token(const std::string& username, const std::string& password) const {
    ::tools::http_client::Client client;
    auto login = client.send_json(::tools::platform::Ctx(), "POST", url("/auth/api/login"),
                                  {{"username", username}, {"password", password}});
    if (!login) return ::tools::platform::fail("log-in of " + username + ": " + login.error().what());
    if (login->status != 200) return ::tools::platform::fail("log-in of " + username + ": " + login->body);
    auto token = nlohmann::json::parse(login->body, nullptr, false).value("access_token", "");
    if (token.empty()) return ::tools::platform::fail("log-in of " + username + " gave no token: " + login->body);
    return token;
  }

 private:
  ::tools::testing::PgDatabase db_;
  ::tools::testing::RedisDb redis_, tokens_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ManagerProcess> process_;
  bool ready_ = false, running_ = false;
  std::string cookie_, login_error_;
};

}  // namespace manager::cmd::testing
