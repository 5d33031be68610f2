// The share routes of the running dashboard against the manager as it is started (build/bin/manager run
// --migrate): users log in to the manager, the manager keeps the share links and checks the visitors' hashes.
// The gateway's discovery sends the dashboard to a relay in front of the manager that notes the sharing
// requests, so the dataset lists the dashboard sends can be read as sent.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/cmd/modules/mirrors/testing_manager_side.hpp"
#include "dashboard/backend/cmd/modules/testing_running.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"
#include "manager/backend/internal/helpers/password.hpp"

namespace dashboard::api::http::client_api::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Handed to both processes in SetUp, under a different variable name for each; the two values have
// to stay equal.
constexpr const char* kSecret = "module-secret-of-the-share-test";

// The gateway (discovery, registration) and, under /api/module/v1, a relay to the manager that notes the
// bodies of the sharing requests.
class Gateway {
 public:
  // Every discovery lookup, whatever the name, is answered with this server's own address. The
  // dashboard therefore sends its manager requests back here, where the wildcard route relays
  // them.
  explicit Gateway(std::string manager) : manager_(std::move(manager)) {
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      // server_ is still null when this handler is registered. It is read only when a request
      // comes in, and by then the constructor has set it.
      c.json(200,
             {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", server_->url("")}, {"status", true}});
    });
    engine_.POST("/proxy/gateway/api/v1/discovery", [](tools::http::Context& c) { c.json(200, {{"uuid", 77}}); });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id",
                   [](tools::http::Context& c) { c.json(200, nlohmann::json::object()); });
    engine_.any("/api/module/v1/*rest", {[this](tools::http::Context& c) { relay(c); }});
    // Started last, once all the routes are on the engine.
    server_ = std::make_unique<tools::http::testing::TestServer>(engine_);
  }
  std::string url() const { return server_->url(""); }
  // The "datasets" of every sharing request so far, each sorted, and then forgotten.
  std::vector<std::vector<std::uint64_t>> take_datasets() {
    // Requests are served while the test thread runs, so the list is shared between threads and
    // both sides take the lock.
    std::lock_guard lock(m_);
    // The exchange empties the list, so each expectation in the test covers just the requests
    // since the previous take. A take that is left out shifts its entries into the next
    // comparison.
    return std::exchange(datasets_, {});
  }

 private:
  // Notes the dataset list when there is one, then passes the request on unchanged in method,
  // target and body, and hands back the manager's status, content type and body. Requests that are
  // not noted are relayed all the same.
  void relay(tools::http::Context& c) {
    const auto& req = c.request();
    if (req.path.find("/sharing/") != std::string::npos && !c.body().empty()) {
      // Parsing without exceptions yields a discarded value for a bad body. That is not an object,
      // so the body goes unnoted and is still relayed.
      auto body = json::parse(c.body(), nullptr, false);
      if (body.is_object() && body.contains("datasets")) {
        auto ids = body["datasets"].get<std::vector<std::uint64_t>>();
        // Sorting makes the comparison independent of the order the dashboard sends in, while
        // repeats stay visible: 3, 4, 3, 4, 3 is noted as 3, 3, 3, 4, 4.
        std::sort(ids.begin(), ids.end());
        std::lock_guard lock(m_);
        datasets_.push_back(std::move(ids));
      }
    }
    tools::http_client::Headers headers;
    // Host names this relay and not the manager, and the length belongs to the request the client
    // builds anew, so neither is copied. The rest, the credentials among them, must pass through
    // for the manager to judge the caller.
    for (const auto& [name, value] : req.headers)
      if (!tools::http::message::iequals(name, "Host") && !tools::http::message::iequals(name, "Content-Length"))
        headers.add(name, value);
    auto r = client_.Do(tools::platform::Ctx(), {req.method, manager_ + req.target, headers, c.body()});
    // A failed connection to the manager becomes a 502, which keeps it apart from a refusal by the
    // manager itself.
    if (!r) return c.json(502, {{"message", r.error().what()}});
    c.data(r->status, std::string(r->headers.get("Content-Type")), r->body);
  }

  std::string manager_;
  tools::http_client::Client client_;
  std::mutex m_;
  std::vector<std::vector<std::uint64_t>> datasets_;
  tools::http::Engine engine_;
  // Declared last and so destroyed first: the server goes while the engine, the lock, the list and
  // the client its handlers use are still alive.
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

// An answer without valid JSON, such as the empty body of a delete, leaves j discarded; body still
// holds the text as received.
struct Answer {
  int status = 0;
  std::string body;
  json j;
};

// Starts both services for the test and offers calls under different identities. Control goes from
// the test through call() to the dashboard, from there through the relay to the manager, and the
// audit records come back over the message broker.
class RealManagerShares : public ::testing::Test {
 protected:
  // The order matters. The manager must be ready before its tables are filled and the users log
  // in, the relay needs the manager's port, and the dashboard needs the relay's address at its
  // start. A failed ASSERT ends the setup early, so later members may still be null in TearDown.
  void SetUp() override {
    // The process id keeps runs that go on at the same time out of each other's directory; the
    // removal below clears what an earlier process with the same id may have left.
    mdir_ = fs::temp_directory_path() / ("kv-dash-share-" + std::to_string(getpid()));
    fs::remove_all(mdir_);
    fs::create_directories(mdir_);
    auto menv = manager::cmd::testing::run_env(mdir_, mdb_.dsn(), mport_,
                                               {{"KESTROVANE_CORE_REDIS_DB", std::to_string(mredis_.index())},
                                                {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(mtokens_.index())},
                                                {"KESTROVANE_CORE_SHARED_SECRET_KEY", kSecret}});
    manager_ = std::make_unique<manager::cmd::testing::ManagerProcess>(
        mdir_, std::vector<std::string>{"--config", (mdir_ / "none.json").string(), "run", "--migrate"}, menv);
    // The SQL below writes to tables that the migration creates, so it has to wait for this.
    ASSERT_TRUE(manager_->wait_ready(mport_)) << "the manager did not come up:\n" << manager_->out() << manager_->err();
    // ann holds the projects' full right, bob the view right, cara no project right.
    const auto hash = *::manager::internal::helpers::HashPassword("Secret123");
    auto m = mdb_.connect();
    auto st = m->exec_script(tools::testing::test_ctx(), R"sql(
      INSERT INTO role (id, name, create_date, update_date) VALUES (51, 'editors', now(), now()),
        (52, 'viewers', now(), now()), (53, 'others', now(), now());
      INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (51, 'dashboard', 2),
        (52, 'dashboard', 1), (53, 'manager', 4);
      INSERT INTO dataset (id, name, create_date, update_date) VALUES (3, 'd3', now(), now()), (4, 'd4', now(), now());
    )sql");
    ASSERT_TRUE(st) << st.error().what();
    for (const auto& [id, name, role] :
         std::vector<std::tuple<int, std::string, int>>{{7, "ann", 51}, {8, "bob", 52}, {9, "cara", 53}}) {
      // The ids 7, 8 and 9 must match the owner and user ids in the dashboard's rows further down,
      // because that is how a manager login is tied to project rights. All three users share one
      // password hash, the one log_in() signs in with.
      ASSERT_TRUE(m->exec(tools::testing::test_ctx(),
                          "INSERT INTO app_users (id, username, first_name, last_name, email, search, password_hash, "
                          "auth_method, role_id, create_date, update_date) VALUES (?, ?, 'F', 'L', ?, ?, ?, 'api', ?, "
                          "now(), now())",
                          {static_cast<std::int64_t>(id), name, name.substr(0, 1) + "@x", name, hash,
                           static_cast<std::int64_t>(role)}));
      // Possible only after the insert above. The token is kept under the user's name, which is
      // what call() looks up.
      tokens_[name] = log_in(name);
      ASSERT_FALSE(tokens_[name].empty());
    }

    gateway_ = std::make_unique<Gateway>("http://127.0.0.1:" + std::to_string(mport_));
    auto env = cmd::modules::testing::DashboardEnv({.vhost = vhost_,
                                                    .redis = redis_,
                                                    .database_dsn = pg_.url(),
                                                    .discovery_url = gateway_->url(),
                                                    .http_port = port_,
                                                    .dir = dir_.path()});
    // The same value as the manager's KESTROVANE_CORE_SHARED_SECRET_KEY above.
    env["KESTROVANE_DASHBOARD_HTTP_SHARED_SECRET_KEY"] = kSecret;
    child_ = cmd::modules::testing::StartDashboard(env, dir_.path());
    // On a failed start the dashboard's error output is printed, as the test would otherwise show
    // only a timeout.
    ASSERT_TRUE(cmd::modules::testing::Serving(client_, port_)) << child_->err_text();
    // Project 1 (ann's; bob and cara read it) has widget 1 (datasets 3, 4) placed twice and widget 2
    // (dataset 3) once; project 2 is someone else's; project 3 (ann's) has no widgets.
    st = pg_.connect()->exec_script(tools::platform::Ctx(), R"sql(
      INSERT INTO project (id, name, owner_id, search) VALUES (1, 'P1', 7, 'p1 '), (2, 'P2', 5, 'p2 '),
        (3, 'P3', 7, 'p3 ');
      INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('project', 1, 7), ('project', 2, 5),
        ('project', 3, 7);
      INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('project', 1, 8, 1),
        ('project', 1, 9, 1);
      INSERT INTO layer (id, project_id, name, "order") VALUES (1, 1, 'A', 0), (2, 1, 'B', 1), (3, 2, 'C', 0),
        (4, 3, 'D', 0);
      INSERT INTO widget (id, name, data_options) VALUES
        (1, 'w1', '[{"dataset_id":3},{"dataset_id":4}]'), (2, 'w2', '[{"dataset_id":3}]');
      INSERT INTO settings_item (id, layer_id, type, uid, widget_id, payload) VALUES (10, 1, 'widget', 'a', 1, '{}'),
        (11, 2, 'widget', 'b', 1, '{}'), (12, 2, 'widget', 'c', 2, '{}');
      INSERT INTO app_users_read_only (id, username, first_name, middle_name, last_name, email) VALUES
        (7, 'ann', 'A', '', 'A', 'a@x'), (8, 'bob', 'B', '', 'B', 'b@x'), (9, 'cara', 'C', '', 'C', 'c@x');
    )sql");
    ASSERT_TRUE(st) << st.error().what();
    // The audit records of the dashboard's users, from the logs exchange the running service declared.
    audit_ = std::make_unique<cmd::modules::testing::AuditRecords>(vhost_, "kvtest.share.audit");
    // Audit records exist once the dashboard is registered: wait for one of a harmless edit.
    ASSERT_TRUE(tools::testing::eventually(
        [&] {
          // Each round sends the edit again, since a record from before the registration may never
          // come. The edit writes the name the project already has, so repeats change nothing the
          // test looks at, and the surplus records are skipped later because their names do not
          // start with "Share".
          EXPECT_EQ(call("PUT", "/api/v1/project/3", "ann", R"({"name":"P3"})").status, 200);
          return !audit_->pop(1s).is_null();
        },
        60s));
  }
  void TearDown() override {
    audit_.reset();
    // TearDown also runs after a setup that failed halfway, when there may be no child yet.
    if (child_) {
      // The dashboard is stopped first, while the manager still runs and the gateway can still
      // answer its requests. An exit code other than 0 fails the test, so the orderly shutdown is
      // checked too.
      child_->signal(SIGTERM);
      EXPECT_EQ(child_->wait(), 0) << child_->err_text();
    }
    manager_.reset();
    fs::remove_all(mdir_);
  }

  // Signs in at the manager directly, not through the dashboard. A failed request gives an empty
  // token, which SetUp treats as fatal.
  std::string log_in(const std::string& name) {
    auto r = client_.Do(tools::platform::Ctx(),
                        {"POST", "http://127.0.0.1:" + std::to_string(mport_) + "/api/v1/auth/api/login",
                         tools::http_client::Headers{{"Content-Type", "application/json"}},
                         json{{"username", name}, {"password", "Secret123"}}.dump()});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().what());
    return r ? json::parse(r->body, nullptr, false).value("access_token", "") : "";
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // As a signed-in user (caller names a user), or as a share-link visitor (caller "hash:<hash>").
  Answer call(const std::string& method, const std::string& path, const std::string& caller,
              const std::string& body = "") {
    // An empty caller sends neither credential. With "hash:abc" the five characters of the prefix
    // are cut and "abc" goes into Shared-Hash; any other name is looked up in tokens_, where an
    // unknown one yields an empty token.
    tools::http_client::Headers headers{{"Content-Type", "application/json"}};
    if (caller.starts_with("hash:")) headers.set("Shared-Hash", caller.substr(5));
    else if (!caller.empty()) headers.set("Authorization", "Bearer " + tokens_[caller]);
    auto r = client_.Do(tools::platform::Ctx(), {method, url(path), headers, body});
    EXPECT_TRUE(r) << (r ? "" : r.error().what());
    // Status 0 matches no expected status, so the comparison in the test fails as well.
    if (!r) return {};
    return {r->status, r->body, json::parse(r->body, nullptr, false)};
  }
  // "<login> <action> <name>=<value>..." of the share records received until `count` of them are in.
  std::vector<std::string> share_audits(std::size_t count) {
    // The lines pile up in audits_ over several calls, so count is the total since the start and
    // not the number of new ones. When pop() comes back empty the loop gives up, and the shorter
    // list then shows in the comparison which record is missing.
    while (audits_.size() < count) {
      auto r = audit_->pop();
      if (r.is_null()) break;
      // Other records share this queue, such as those of the project edits in SetUp.
      if (!r.value("name", "").starts_with("Share")) continue;
      std::string line = r.value("userLogin", "-") + " " + r.value("name", "");
      // The parameters are appended in the order received, so the expected lines fix that order
      // too.
      for (const auto& p : r["params"])
        line += " " + p["Name"].get<std::string>() + "=" + p["Value"].get<std::string>();
      audits_.push_back(line);
    }
    return audits_;
  }

  // the manager
  ::tools::testing::PgDatabase mdb_;
  ::tools::testing::RedisDb mredis_, mtokens_;
  fs::path mdir_;
  // Chosen when the fixture is built, before SetUp, because the manager's environment, the logins
  // and the relay's target all use it.
  int mport_ = tools::testing::free_port();
  std::unique_ptr<manager::cmd::testing::ManagerProcess> manager_;
  // Access tokens by username, filled in SetUp.
  std::map<std::string, std::string> tokens_;
  // the dashboard
  tools::testing::TempDir dir_;
  tools::testing::PgDatabase pg_;
  // This and redis_ must stay above mirrors_, whose initializer uses both; members are built in
  // the order they are declared.
  tools::testing::Vhost vhost_{"kvt-share"};
  tools::testing::RedisDb redis_;
  // The run resynchronises its mirrors before it serves: the manager's side of them answers on the vhost.
  dashboard::cmd::modules::testing::ManagerSide mirrors_{vhost_.url(), redis_};
  std::unique_ptr<Gateway> gateway_;
  int port_ = tools::testing::free_port();
  tools::http_client::Client client_;
  std::unique_ptr<tools::testing::Child> child_;
  std::unique_ptr<cmd::modules::testing::AuditRecords> audit_;
  std::vector<std::string> audits_;
};

// Builds the complete error body. It is compared as a whole, so an extra or missing field fails
// the test as well.
json error_of(const char* code, int http, const char* title, const char* message) {
  return {{"code", code}, {"httpCode", http}, {"title", title}, {"message", message}};
}

TEST_F(RealManagerShares, ShareLinksOfAProject) {
  const std::string share = "/api/v1/project/1/share";
  // Two different refusals. cara may read project 1 through her rights row, but her role holds no
  // right for the dashboard; ann's role holds one, but project 2 belongs to someone else and she
  // has no row for it.
  const json no_role = error_of("forbidden", 403, "Forbidden", "not enough role rights");
  const json no_access = error_of("forbidden", 403, "Forbidden", "not enough access rights");
  // Nothing shared yet: no share; deleting, changing or renewing none is the manager's refusal.
  struct {
    // Names the case in the failure output, as several cases share a path and a status.
    const char* what;
    const char* method;
    std::string path, caller, body;
    int status;
    json answer;  // null: not compared
  } before[] = {
      {"read, never shared", "GET", share, "ann", "", 200, {{"row", nullptr}}},
      {"read without project right", "GET", share, "cara", "", 200, {{"row", nullptr}}},
      {"create without project right", "POST", share, "cara", "", 403, no_role},
      {"change without project right", "PUT", share, "cara", R"({"shared_type":"unlimited"})", 403, no_role},
      {"renew without project right", "POST", share + "/update-url", "cara", "", 403, no_role},
      {"delete without project right", "DELETE", share, "cara", "", 403, no_role},
      {"create on a project not readable", "POST", "/api/v1/project/2/share", "ann", "", 403, no_access},
      {"read on a project not readable", "GET", "/api/v1/project/2/share", "ann", "", 403, no_access},
      {"delete of no share", "DELETE", share, "ann", "", 400, nullptr},
      {"change of no share", "PUT", share, "ann", R"({"shared_type":"unlimited"})", 404, nullptr},
      {"renewal of no share", "POST", share + "/update-url", "ann", "", 404, nullptr},
      {"no project id", "GET", "/api/v1/project/0/share", "ann", "", 400, nullptr},
  };
  // The cases run in order against one state. None of them may create a share, or the expectations
  // that there is none would no longer hold.
  for (const auto& c : before) {
    auto a = call(c.method, c.path, c.caller, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.j, c.answer) << c.what;
    }
  }
  EXPECT_EQ(call("DELETE", share, "ann").j["message"], "shared_use_case useCase Delete Get failed");  // as sent
  // Only the change and the renewal reached the manager with a list; the refusals above stopped before it.
  EXPECT_EQ(gateway_->take_datasets(), (std::vector<std::vector<std::uint64_t>>{{3, 3, 3, 4, 4}, {3, 3, 3, 4, 4}}));

  // Creation: "unlimited" although no type was sent; every placement's datasets, repeats kept.
  auto made = call("POST", share, "ann");
  // Fatal, since everything below depends on this row and its hash.
  ASSERT_EQ(made.status, 200) << made.body;
  const json row = made.j["row"];
  // The hash is new in each run, so it is taken from the answer and put into the expected row.
  const std::string hash = row["hash"];
  EXPECT_EQ(hash.size(), 36u);
  // Comparing the whole row also proves that user_access_info is left out.
  EXPECT_EQ(row, json({{"space", 1},
                       {"source_id", 1},
                       {"hash", hash},
                       {"shared_type", "unlimited"},
                       {"time_limit_type", ""},
                       {"time_limit_number", 0},
                       {"time_remain", nullptr}}));
  // Reading gives exactly what the creation gave. That works because an unlimited share has no
  // remaining time that could change between the two calls.
  EXPECT_EQ(call("GET", share, "ann").j, made.j);
  auto twice = call("POST", share, "ann");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.j["message"], "shared_use_case useCase Create AlreadyExistsWithoutSpace failed") << twice.body;
  ASSERT_EQ(call("POST", "/api/v1/project/3/share", "ann").status, 200);
  // One list per creation, the refused second one included, since it is the manager that turns it
  // down. Widget 1 stands twice and gives 3, 4, 3, 4, widget 2 adds 3, which sorts to 3, 3, 3, 4,
  // 4. Project 3 has no widgets and still sends a list, an empty one.
  EXPECT_EQ(gateway_->take_datasets(), (std::vector<std::vector<std::uint64_t>>{{3, 3, 3, 4, 4}, {3, 3, 3, 4, 4}, {}}));

  // Change settings: validated before anything is sent.
  struct {
    const char* body;
    const char* field;
    const char* key;
    // The excluded_unless-custom rule works both ways: a password with "unlimited" breaks it, and
    // so does "password" without a password. The five characters of "12345" pass that rule and
    // fail the next one, min=6.
    const char* condition;
  } invalid[] = {
      {R"({"shared_type":"password","password":"12345"})", "password", "min", "6"},
      {R"({"shared_type":"unlimited","password":"123456"})", "password", "excluded_unless-custom",
       "SharedType password"},
      {R"({"shared_type":"password"})", "password", "excluded_unless-custom", "SharedType password"},
      {R"({"shared_type":"timeLimit","time_limit_type":"hours"})", "time_limit_number", "excluded_unless-custom",
       "SharedType timeLimit"},
      {R"({"shared_type":"timeLimit","time_limit_type":"weeks","time_limit_number":2})", "time_limit_type", "oneof",
       "minutes hours days"},
      {R"({"shared_type":"unlimited","time_limit_number":2})", "time_limit_number", "excluded_unless-custom",
       "SharedType timeLimit"},
      {R"({"shared_type":"forever"})", "shared_type", "oneof", "unlimited password timeLimit"},
  };
  for (const auto& c : invalid) {
    auto a = call("PUT", share, "ann", c.body);
    EXPECT_EQ(a.status, 400) << c.body << ": " << a.body;
    // Errors are keyed by the JSON name of the field and carry the rule that failed with its
    // parameter.
    EXPECT_EQ(a.j["errors"][c.field], json({{"key", c.key}, {"condition", c.condition}})) << c.body << ": " << a.body;
  }
  // None of the bodies above got as far as the manager.
  EXPECT_TRUE(gateway_->take_datasets().empty());
  auto limited =
      call("PUT", share, "ann", R"({"shared_type":"timeLimit","time_limit_type":"hours","time_limit_number":2})");
  ASSERT_EQ(limited.status, 200) << limited.body;
  // A change of settings keeps the link, so visitors who have it can go on using it.
  EXPECT_EQ(limited.j["row"]["hash"], hash);
  EXPECT_EQ(limited.j["row"]["shared_type"], "timeLimit");
  EXPECT_EQ(limited.j["row"]["time_limit_number"], 2);
  // Two hours are 7200 seconds. The bound of 3600 leaves ample room for the time that passes
  // during the test, yet would catch a remainder counted in minutes, which would be 120.
  EXPECT_GT(limited.j["row"]["time_remain"].get<std::int64_t>(), 3600);
  EXPECT_EQ(gateway_->take_datasets(), (std::vector<std::vector<std::uint64_t>>{{3, 3, 3, 4, 4}}));

  // bob, with the view right and read access, holds a share of his own and renews a password share.
  auto bobs = call("POST", share, "bob");
  ASSERT_EQ(bobs.status, 200) << bobs.body;
  // Shares belong to a user and a project together, so a second user gets a link of his own where
  // a second creation by ann was refused.
  EXPECT_NE(bobs.j["row"]["hash"], hash);
  auto locked = call("PUT", share, "bob", R"({"shared_type":"password","password":"pw-secret"})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  const std::string bob_hash = locked.j["row"]["hash"];
  EXPECT_EQ(bob_hash, bobs.j["row"]["hash"]);
  auto renewed = call("POST", share + "/update-url", "bob");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(renewed.j["row"]["hash"], bob_hash);
  EXPECT_EQ(renewed.j["row"]["shared_type"], "password");
  // No time limit was ever set on this share, and the renewal does not bring one in.
  EXPECT_EQ(renewed.j["row"]["time_limit_number"], 0);
  {
    // The password stays: the renewed link opens with it.
    auto r = client_.Do(tools::platform::Ctx(), {"POST",
                                                 "http://127.0.0.1:" + std::to_string(mport_) + "/api/v1/shared/" +
                                                     renewed.j["row"]["hash"].get<std::string>() + "/auth",
                                                 tools::http_client::Headers{{"Content-Type", "application/json"}},
                                                 R"({"password":"pw-secret"})"});
    // Asked of the manager directly, because it is the manager that checks the password of a link.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  auto closed = call("DELETE", share, "bob");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, "");
  // Closing leads back to the state before any creation: 200 with a null row.
  EXPECT_EQ(call("GET", share, "bob").j, json({{"row", nullptr}}));
  EXPECT_EQ(gateway_->take_datasets().size(), 3u);              // create, change, renewal each sent the list
  EXPECT_EQ(call("GET", share, "ann").j["row"]["hash"], hash);  // another user's share is apart

  // A visitor through ann's link: the shared project only, and only project reads.
  const std::string visitor = "hash:" + hash;
  // The hash stands in for a login here; no token is sent.
  auto seen = call("GET", "/api/v1/project/1", visitor);
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.j["row"]["name"], "P1");
  // Who holds rights on it, by name, without an e-mail address (a signed-in reader sees them).
  ASSERT_TRUE(seen.j["row"]["users"].is_array()) << seen.body;
  // Without this an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(seen.j["row"]["users"].empty()) << seen.body;
  for (const auto& right : seen.j["row"]["users"]) {
    EXPECT_FALSE(right["user"]["username"].get<std::string>().empty()) << seen.body;
    EXPECT_FALSE(right["user"].contains("email")) << seen.body;
  }
  // The loop looks only at the rights rows. This searches the whole body, the owner included, as
  // all three test addresses end in "@x".
  EXPECT_EQ(seen.body.find("@x"), std::string::npos) << seen.body;
  // The counterpart: the same project read by its owner does show bob's address, so its absence
  // above comes from who is asking and not from missing data.
  const auto as_owner = call("GET", "/api/v1/project/1", "ann");
  EXPECT_NE(as_owner.body.find("b@x"), std::string::npos) << as_owner.body;
  // Project 3 is ann's as well and even has a share, but this hash was made for project 1.
  EXPECT_EQ(call("GET", "/api/v1/project/3", visitor).status, 403);
  struct {
    const char* method;
    const char* path;
    const char* body;
  } closed_to_visitors[] = {
      {"GET", "/api/v1/project", ""},
      {"GET", "/api/v1/project/1/filter", ""},
      {"POST", "/api/v1/project", R"({"name":"X"})"},
      {"POST", "/api/v1/project/1/copy", ""},
      {"PUT", "/api/v1/project/1", R"({"name":"X"})"},
      {"POST", "/api/v1/project/1/reorder-layers", "null"},
      {"DELETE", "/api/v1/project?ids=1", ""},
      {"GET", "/api/v1/project/1/filters/1/datasets/3", ""},
      {"POST", "/api/v1/project/1/export-image", "{}"},
      {"POST", "/api/v1/project/1/export-element-data", "{}"},
      {"POST", "/api/v1/project/1/export-layer-data", "{}"},
      {"GET", "/api/v1/project/1/share", ""},
      {"POST", "/api/v1/project/1/share", ""},
      {"PUT", "/api/v1/project/1/share", R"({"shared_type":"unlimited"})"},
      {"POST", "/api/v1/project/1/share/update-url", ""},
      {"DELETE", "/api/v1/project/1/share", ""},
  };
  // The paths that name a project use the shared one, so it is the route that is closed and not
  // the project. The 401 also differs from the 403 for another project above. A rename or delete
  // that got through would show again at the end, where the project must still be called P1.
  for (const auto& c : closed_to_visitors)
    EXPECT_EQ(call(c.method, c.path, visitor, c.body).status, 401) << c.method << " " << c.path;

  // ann renews her link: the dashboard keeps the visitor's answer for the old hash for 30 s, after which the
  // old hash is refused and the new one reads the project.
  auto renewed_link = call("POST", share + "/update-url", "ann");
  ASSERT_EQ(renewed_link.status, 200) << renewed_link.body;
  const std::string new_hash = renewed_link.j["row"]["hash"];
  EXPECT_NE(new_hash, hash);
  // The renewal replaces the hash and keeps the time limit set earlier.
  EXPECT_EQ(renewed_link.j["row"]["shared_type"], "timeLimit");
  // Declared outside the lambda so that the last answer of the polling can be examined afterwards.
  Answer refused;
  EXPECT_TRUE(tools::testing::eventually(
      [&] {
        // The same request as the visitor's first one. It goes on succeeding while the stored
        // answer lasts, hence the polling with a limit well above those 30 seconds.
        refused = call("GET", "/api/v1/project/1", visitor);
        return refused.status != 200;
      },
      90s, 500ms));
  // The manager no longer knows the hash: its lookup fails and the dashboard answers the failure.
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.j["message"], "GetSharedUserAccess return status code: 404 Not Found");
  // Shows that the refusal is tied to the old hash and that the project itself is still shared.
  auto with_new = call("GET", "/api/v1/project/1", "hash:" + new_hash);
  EXPECT_EQ(with_new.status, 200) << with_new.body;
  EXPECT_EQ(with_new.j["row"]["name"], "P1");

  // One record per successful call, none for the refusals.
  EXPECT_EQ(share_audits(8),
            (std::vector<std::string>{
                "ann ShareCreate shared_entity_type=project shared_entity_id=1 shared_type=unlimited time_limit=0",
                "ann ShareCreate shared_entity_type=project shared_entity_id=3 shared_type=unlimited time_limit=0",
                "ann ShareEdit shared_entity_type=project shared_entity_id=1 shared_type=timeLimit time_limit=2",
                "bob ShareCreate shared_entity_type=project shared_entity_id=1 shared_type=unlimited time_limit=0",
                "bob ShareEdit shared_entity_type=project shared_entity_id=1 shared_type=password time_limit=0",
                "bob ShareEdit shared_entity_type=project shared_entity_id=1 shared_type=password time_limit=0",
                "bob ShareDelete shared_entity_type=project shared_entity_id=1",
                "ann ShareEdit shared_entity_type=project shared_entity_id=1 shared_type=timeLimit time_limit=2",
            }));
}

}  // namespace
}  // namespace dashboard::api::http::client_api::share
