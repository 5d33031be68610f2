// Users and roles on the running manager (build/bin/manager as a child process, its own database and
// port, the project's Redis and broker): the administrator creates a user with a role and a group, the
// user's rights follow role changes at once, a deleted user's session dies at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

using ::tools::testing::free_port;

using ::manager::cmd::testing::ManagerProcess;

class UsersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-users-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = free_port();
    // databases of its own: sessions are one per user name, and other tests log in as "admin" too
    auto env = manager::cmd::testing::run_env(dir_, db_.dsn(), port_,
                                              {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general_.index())},
                                               {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens_.index())}});
    manager_ = std::make_unique<ManagerProcess>(
        dir_, std::vector<std::string>{"--config", (dir_ / "none.json").string(), "run", "--migrate"}, env);
    ASSERT_TRUE(manager_->wait_ready(port_, 40s))
        << "the manager did not come up: " << manager_->out() << manager_->err();
  }
  void TearDown() override {
    manager_.reset();
    fs::remove_all(dir_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  struct Answer {
    int status = 0;
    json body;
  };
  Answer call(const std::string& method, const std::string& path, const std::string& token, const json& body = {}) {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = url(path);
    if (!token.empty()) r.headers.add("Authorization", "Bearer " + token);
    r.headers.add("Content-Type", "application/json");
    if (!body.is_null()) r.body = body.dump();
    auto res = client_.Do(::tools::platform::Ctx(), r);
    EXPECT_TRUE(res) << res.error().what();
    if (!res) return {};
    return {res->status, res->body.empty() ? json() : json::parse(res->body, nullptr, false)};
  }
  std::string login(const std::string& name, const std::string& password) {
    auto a = call("POST", "/api/v1/auth/api/login", "", {{"username", name}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.value("access_token", "");
  }
  static json role(const std::string& name, std::vector<std::int64_t> codes) {
    return {{"name", name},
            {"module_rights", json::array({{{"module_name", "manager"}, {"rights", codes}, {"module_access", true}}})}};
  }

  ::tools::testing::PgDatabase db_;
  ::tools::testing::RedisDb general_, tokens_;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<ManagerProcess> manager_;
  ::tools::http_client::Client client_{[] {
    ::tools::http_client::ClientSettings s;
    s.timeout = 10s;
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    return s;
  }()};
};

// Messages of one queue bound to an exchange, read until one matches.
class Tap {
 public:
  Tap(const std::string& exchange, const std::string& key) {
    auto url = ::tools::testing::amqp_url();
    auto bc = ::tools::rabbitmq::Dial(url, "kvtest-users-e2e");
    EXPECT_TRUE(bc) << bc.error().what();
    conn_ = ::tools::rabbitmq::Connection::NewConnection(*bc, ::tools::rabbitmq::DialFuncFor(url),
                                                         ::tools::logging::new_logger());
    auto ch = conn_->NewChannel();
    EXPECT_TRUE(ch);
    ch_ = *ch;
    const std::string queue = "kvtest.users-e2e." + exchange + "." + std::to_string(::getpid());
    EXPECT_TRUE(ch_->queue_declare({.Name = queue, .AutoDelete = true}));
    EXPECT_TRUE(ch_->queue_bind(queue, key, exchange));
    auto stream = ch_->consume(queue, "", true, false, false);
    EXPECT_TRUE(stream);
    stream_ = std::move(*stream);
  }
  // Every message body that satisfies pred, seen within the bound, or within 1.5 s after the first one
  // (long enough for a duplicate to show).
  std::vector<json> collect(const std::function<bool(const json&)>& pred, std::chrono::seconds bound = 10s) {
    std::vector<json> out;
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      auto d = stream_->pop_for(200ms);
      if (!d) continue;
      auto j = json::parse(d->Body, nullptr, false);
      if (!pred(j)) continue;
      if (out.empty()) end = std::min(end, std::chrono::steady_clock::now() + 1500ms);
      out.push_back(j);
    }
    return out;
  }

 private:
  std::shared_ptr<::tools::rabbitmq::Connection> conn_;
  decltype(std::declval<::tools::rabbitmq::Connection&>().NewChannel())::value_type ch_;
  decltype(std::declval<decltype(ch_)&>()->consume("", "", true, false, false))::value_type stream_;
};

TEST_F(UsersEndToEnd, AdminManagesAUserWhoseRightsFollowAtOnce) {
  const std::string admin = login("admin", "pxt580");
  ASSERT_FALSE(admin.empty());
  Tap events("events", "manager.event.app_users.*");
  Tap audit(::tools::remote::logger::kLogsExchange, "logkeeper.*.users");

  auto reader = call("POST", "/api/v1/role", admin, role("reader", {4}));
  ASSERT_EQ(reader.status, 200) << reader.body.dump();
  auto keeper = call("POST", "/api/v1/role", admin, role("keeper", {16, 32}));
  ASSERT_EQ(keeper.status, 200) << keeper.body.dump();
  const auto reader_id = reader.body["row"]["id"].get<std::int64_t>();
  const auto keeper_id = keeper.body["row"]["id"].get<std::int64_t>();
  auto conn = db_.connect();
  const auto group =
      *conn->query_row(::tools::testing::test_ctx(),
                       "INSERT INTO \"group\" (name, search) VALUES ('analysts', 'analysts') RETURNING id")
           ->get<std::int64_t>("id");

  // a name no other test on the shared broker uses at the same time
  const std::string name = "ann-" + std::to_string(::getpid());
  json body = {{"username", name},      {"first_name", "Ann"},  {"last_name", "Lee"}, {"email", name + "@example.org"},
               {"password", "secret1"}, {"role_id", reader_id}, {"groups", {group}}};
  auto made = call("POST", "/api/v1/user", admin, body);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const auto id = made.body["row"]["id"].get<std::int64_t>();
  EXPECT_EQ(made.body["row"]["groups"][0]["name"], "analysts");

  // one create event, without the hash and the token; one "UserCreate" audit record
  auto created =
      events.collect([&](const json& j) { return j.dump().find("\"" + name + "\"") != std::string::npos; }, 5s);
  ASSERT_EQ(created.size(), 1u);
  const auto text = created[0].dump();
  EXPECT_EQ(text.find("password_hash"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"token\""), std::string::npos) << text;
  EXPECT_NE(text.find("create"), std::string::npos) << text;
  auto records = audit.collect(
      [&](const json& j) {
        return j.value("name", "") == "UserCreate" && j.dump().find("\"" + name + "\"") != std::string::npos;
      },
      5s);
  ASSERT_EQ(records.size(), 1u);
  // the parameters as the toolkit's audit logger writes them
  json params = json::array();
  for (const auto& p :
       std::vector<::tools::logging::user_logger::AuditParam>{{"id", std::to_string(id)}, {"name", name}})
    params.push_back(p);
  EXPECT_EQ(records[0]["params"], params);

  // the user reads but may change neither users nor roles
  std::string ann = login(name, "secret1");
  EXPECT_EQ(call("GET", "/api/v1/user", ann).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/user", ann,
                 {{"username", "bob"},
                  {"first_name", "B"},
                  {"last_name", "B"},
                  {"email", "bob@example.org"},
                  {"password", "secret2"}})
                .status,
            403);
  EXPECT_EQ(call("PUT", "/api/v1/role/" + std::to_string(reader_id), ann, role("reader", {4, 8})).status, 403);

  // a new role for the user reaches the user's very next request
  body["role_id"] = keeper_id;
  body["password"] = "";
  ASSERT_EQ(call("PUT", "/api/v1/user/" + std::to_string(id), admin, body).status, 200);
  EXPECT_EQ(call("PUT", "/api/v1/role/" + std::to_string(reader_id), ann, role("reader", {4, 8})).status, 200);
  // and a change of the role itself too
  auto back = role("keeper", {4});
  back["users"] = {id};
  ASSERT_EQ(call("PUT", "/api/v1/role/" + std::to_string(keeper_id), admin, back).status, 200);
  EXPECT_EQ(call("PUT", "/api/v1/role/" + std::to_string(reader_id), ann, role("reader", {4})).status, 403);
  // a new role listing the user moves the user onto it at once
  auto mover = role("mover", {16});
  mover["users"] = {id};
  auto moved = call("POST", "/api/v1/role", admin, mover);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(call("PUT", "/api/v1/role/" + std::to_string(reader_id), ann, role("reader", {4})).status, 200);
  // deleting that role takes its codes away once the eviction after the answer has run
  ASSERT_EQ(
      call("DELETE", "/api/v1/role?ids=" + std::to_string(moved.body["row"]["id"].get<std::int64_t>()), admin).status,
      200);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = call("PUT", "/api/v1/role/" + std::to_string(reader_id), ann, role("reader", {4})).status == 403;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused);

  // deleted: the session dies at once
  ASSERT_EQ(call("DELETE", "/api/v1/user/" + std::to_string(id), admin).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/user", ann).status, 401);
  EXPECT_EQ(call("POST", "/api/v1/auth/api/login", "", {{"username", name}, {"password", "secret1"}}).status, 401);

  EXPECT_EQ(call("GET", "/api/v1/auth/logout", admin).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/user", admin).status, 401);
}

}  // namespace
