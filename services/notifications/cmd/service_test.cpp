// The notification service as it runs: composition root, a fresh database, a broker virtual host of its
// own, and the stand-ins of the manager and the gateway; users' browsers are WebSocket clients of the
// stand-in's service WebSocket.
#include <gtest/gtest.h>

#include <condition_variable>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "gateway/tests/fixture.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "services/notifications/cmd/app.hpp"
#include "services/notifications/cmd/test_peers.hpp"
#include "services/notifications/internal/migrations/migrations.hpp"

namespace services::notifications::cmd {
namespace {

namespace rmq = tools::rabbitmq;
namespace lt = tools::testing;
using namespace std::chrono_literals;
using nlohmann::json;

using testing::Browser;

// Fixture that prepares a migrated database, two known users and a configuration, but starts
// nothing: a test may still change cfg, as the gateway and outage tests do, and then calls
// start(). gtest makes a new instance for every test, so rows, queues and log text do not carry
// over between tests.
struct Service : ::testing::Test {
  Service() {
    {
      // Migrations run here because start() calls App::Build directly and does not pass through
      // the kit's migrate step. The block lets go of this connection before the service exists.
      auto c = pg.connect();
      auto r = internal::migrations::new_runner(*c, config::kBuildVersion, [](const std::string&) {});
      EXPECT_TRUE(r && (*r)->migrate(::tools::testing::test_ctx()));
    }
    peers.add_user("token-a", 7);
    peers.add_user("token-b", 8);
    cfg = std::make_unique<config::Config>();
    cfg->database.dsn = pg.dsn();
    cfg->http.port = static_cast<std::uint32_t>(lt::free_port());
    cfg->discovery.url = peers.url() + "/";
    cfg->access.shared_secret_key = peers.secret;
    cfg->rabbit_mq.user = "guest";
    cfg->rabbit_mq.password = "guest";
    cfg->rabbit_mq.port = std::to_string(lt::OwnBroker::instance().port());
    cfg->rabbit_mq.vhost = vhost.name;
    log->set_output(out);
    log->set_level(tools::logging::Level::Debug);
    opts.intake.retry_first = 50ms;
    opts.intake.retry_max = 200ms;
    opts.storage_lookup_pause = 20ms;
    // The hook ignores the number of seconds the backoff asks for and sleeps 100 ms each time, so
    // a reconnect follows soon after the peers return.
    opts.ws_backoff = [](tools::backoff::SigmoidBackoff& b) {
      b.sleep = [](const tools::platform::Ctx& c, std::chrono::seconds) { return c.sleep_for(100ms); };
      b.print = [](const std::string&) {};
    };
    opts.registration_backoff = opts.ws_backoff;
  }
  // A failed ASSERT leaves the test early with the service still running. Stopping here joins the
  // thread, since destroying a std::thread that is still joinable ends the process.
  ~Service() override { stop(); }

  // Returns once the service answers its health check and the publisher's queue is bound, so a
  // test can publish straight away.
  void start(bool force = false) {
    auto a = App::Build(*cfg, runtime, opts);
    ASSERT_TRUE(a.has_value()) << a.error().what();
    app = std::move(*a);
    runner = std::thread([this, force] { run_status = app->Run(force); });
    ASSERT_TRUE(rmq::testing::eventually(20s, [&] {
      auto r = client.get(tools::platform::Ctx(), url("/api/health-check"));
      return r && r->status == 200;
    }));
    auto bc = rmq::Dial(vhost.url(), rmq::testing::unique("kvt-notify-pub"));
    ASSERT_TRUE(bc.has_value());
    pub_conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(vhost.url()), ::tools::logging::new_logger());
    // RabbitMQ refuses a second declaration of an exchange or queue whose properties differ, so
    // name, kind and durability here must agree with every other declaration in this virtual host.
    rmq::ExchangeParams e;
    e.Name = "notifications";
    e.Kind = "topic";
    e.Durable = true;
    // The binding notifications.* takes exactly one word after the dot:
    // notifications.dataset_loaded reaches the queue, notifications.a.b would not. Since the
    // publisher declares the queue itself, a message is kept even when the service has not
    // declared it yet.
    rmq::QueueParams q;
    q.Name = "notifications.user_notifications";
    q.Durable = true;
    auto p =
        rmq::Publisher::NewPublisher(pub_conn, e, pub_conn->log(), {rmq::WithQueueDeclaration(q, "notifications.*")});
    ASSERT_TRUE(p.has_value());
    publisher = *p;
  }
  // Can be called twice: a test that stops the service itself leaves app null, and the
  // destructor's call then returns at once. Order matters: ask Run to end, join, and only then
  // destroy the App it runs on.
  void stop() {
    if (!app) return;
    app->RequestStop();
    if (runner.joinable()) runner.join();
    app.reset();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", cfg->http.port, path); }
  void publish(const std::string& type, json event) { publish_raw(type, event.dump()); }
  // The event type travels in the routing key alone, not in the body: type report_ready gives
  // notifications.report_ready. The body is sent unchecked, which lets a test send one that is not
  // JSON.
  void publish_raw(const std::string& type, std::string body) {
    rmq::Publishing m;
    m.ContentType = "application/json";
    m.DeliveryMode = rmq::Persistent;
    m.Body = std::move(body);
    ASSERT_TRUE(publisher->Publish(tools::platform::Ctx().with_timeout(10s), "notifications." + type, false, false, m));
  }
  // An empty token sends no Authorization header at all, and no body means no Content-Type either.
  // A request that gets no response is recorded as a test failure and yields a default Response,
  // so the caller goes on instead of dereferencing an error.
  tools::http_client::Response call(const std::string& method, const std::string& path,
                                    const std::string& token = "token-a",
                                    std::optional<std::string> body = std::nullopt) {
    tools::http_client::Request r;
    r.method = method;
    r.url = url(path);
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    if (body) {
      r.body = *body;
      r.headers.set("Content-Type", "application/json");
    }
    auto res = client.Do(tools::platform::Ctx(), r);
    EXPECT_TRUE(res.has_value());
    return res ? *res : tools::http_client::Response{};
  }
  // query is appended as it stands, so it needs its own leading question mark. The parse is told
  // not to throw: an answer that is not JSON gives a discarded value.
  json list(const std::string& token, const std::string& query = "") {
    return json::parse(call("GET", "/api/v1" + query, token).body, nullptr, false);
  }
  // The statement must name its result n. A failed query gives -1, which no real count can equal,
  // so a polling caller keeps waiting instead of taking the failure for zero rows.
  std::int64_t count(const std::string& sql) {
    auto c = pg.connect();
    auto r = c->query_row(::tools::testing::test_ctx(), sql);
    return r ? *r->get<std::int64_t>("n") : -1;
  }

  tools::testing::PgDatabase pg;
  lt::Vhost vhost;
  testing::Peers peers;
  std::shared_ptr<tools::logging::MemoryWriter> out = std::make_shared<tools::logging::MemoryWriter>();
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  tools::service_kit::Runtime runtime{log};
  std::unique_ptr<config::Config> cfg;
  AppOptions opts;
  std::unique_ptr<App> app;
  std::thread runner;
  Status run_status;
  std::shared_ptr<rmq::Connection> pub_conn;
  std::shared_ptr<rmq::Publisher> publisher;
  tools::http_client::Client client;
};

// The same push through a real gateway: the service registers there and finds the manager there, its
// module connection and the browsers reach the manager's service WebSocket through the gateway's tunnel,
// and the browsers read their lists through the gateway's proxy.
TEST_F(Service, LivePushThroughTheGateway) {
  gateway::testing::Gateway gw;
  ASSERT_TRUE(gw.app);
  gw.add("manager", peers.url());
  cfg->discovery.url = gw.url("/");
  // The address the gateway forwards to, without a path: /proxy/notifications/api/v1 becomes this
  // URL followed by /api/v1.
  cfg->module.back_url = url("");
  start();
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] {
    auto names = gw.names();
    return std::find(names.begin(), names.end(), "notifications") != names.end();
  })) << out->text();
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] { return peers.module_dials() >= 1; })) << out->text() << gw.logs();
  const std::string ws = fmt::format("ws://127.0.0.1:{}/proxy/manager/api/v1/ws-server", gw.port());
  Browser a(ws, "token-a", testing::TokenAs::cookie), b(ws, "token-b", testing::TokenAs::cookie);
  std::this_thread::sleep_for(300ms);  // both tunnels open and bound at the manager
  auto via_gateway = [&](const std::string& method, const std::string& path, const std::string& token) {
    tools::http_client::Request r;
    r.method = method;
    r.url = gw.url("/proxy/notifications" + path);
    r.headers.set("Authorization", "Bearer " + token);
    auto res = client.Do(tools::platform::Ctx(), r);
    EXPECT_TRUE(res.has_value());
    return res ? *res : tools::http_client::Response{};
  };
  auto listed = [&](const std::string& token) {
    return json::parse(via_gateway("GET", "/api/v1", token).body, nullptr, false);
  };
  json listed_on_push;  // A's list as it stood when the first push arrived
  // The browser calls this while it holds its mutex and before it wakes wait_for, so the list is
  // complete once wait_for returns. For the same reason the callback must not call a.received(),
  // which would lock the mutex again.
  a.on_push = [&](const json&) {
    if (listed_on_push.is_null()) listed_on_push = listed("token-a");
  };

  struct Case {
    const char* name;
    json users;
    int level;
    bool b_ignores_info;
    std::size_t a_total, b_total;  // pushes each browser has received after the event
  };
  // Totals add up over the cases. A gets 1, then 2, and stays at 2; B misses the level 0 event
  // while it ignores info, but the level 1 event reaches it under the same setting, so it ends at
  // 1.
  const Case cases[] = {
      {"to A only", {7}, 1, false, 1, 0},
      {"info to A and B while B ignores info", {7, 8}, 0, true, 2, 0},
      {"to B", {8}, 1, true, 2, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.b_ignores_info) {
      ASSERT_EQ(via_gateway("PUT", "/api/v1/ignore_info", "token-b").status, 200);
    }
    publish("dataset_loaded", {{"users", tc.users},
                               {"source_module_name", "manager"},
                               {"event_level", tc.level},
                               {"event_data", {{"name", tc.name}}}});
    ASSERT_TRUE(a.wait_for(tc.a_total)) << out->text() << gw.logs();
    // Returns at once when the total is 0 or already reached, so it proves only a minimum. The
    // pause and the exact comparisons below show that no further push came.
    ASSERT_TRUE(b.wait_for(tc.b_total)) << out->text();
    std::this_thread::sleep_for(200ms);  // nothing more arrives
    ASSERT_EQ(a.received().size(), tc.a_total);
    ASSERT_EQ(b.received().size(), tc.b_total);
    EXPECT_EQ(listed("token-a")["total"], tc.a_total);
    EXPECT_EQ(listed("token-b")["total"], tc.b_total);
  }
  // The first push found A's list already holding it, as the service stored it.
  ASSERT_EQ(listed_on_push["total"], 1) << listed_on_push.dump();
  EXPECT_EQ(listed_on_push["rows"][0], a.received()[0]);
  EXPECT_EQ(a.received()[0]["event_type"], "dataset_loaded");
  EXPECT_EQ(a.received()[0]["event_data"]["name"], "to A only");
  // The callback refers to listed_on_push, which is declared after a and so destroyed before it; a
  // late push must not find it still set.
  a.on_push = nullptr;
}

TEST_F(Service, LivePushToTheRightUser) {
  start();
  Browser a(peers.ws_url(), "token-a"), b(peers.ws_url(), "token-b");
  ASSERT_TRUE(rmq::testing::eventually(5s, [&] { return peers.module_dials() >= 1; }));
  std::this_thread::sleep_for(300ms);  // both browsers registered at the stand-in
  json listed_on_push;
  a.on_push = [&](const json&) { listed_on_push = list("token-a"); };

  publish("widget_exported", {{"create_date", "2024-05-01T10:00:00Z"},
                              {"users", {7}},
                              {"source_module_name", "dashboard"},
                              {"event_level", 1},
                              {"event_data", {{"storage_path", "exported_data/w.xlsx"}, {"filename", "w.xlsx"}}}});
  ASSERT_TRUE(a.wait_for(1));
  auto pushed = a.received()[0];
  EXPECT_EQ(pushed["event_type"], "widget_exported");
  EXPECT_EQ(pushed["event_level"], 1);
  EXPECT_EQ(pushed["is_viewed"], false);
  EXPECT_EQ(pushed["create_date"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(pushed["event_data"]["filename"], "w.xlsx");
  ASSERT_EQ(listed_on_push["total"], 1) << listed_on_push.dump();
  EXPECT_EQ(listed_on_push["rows"][0], pushed);
  a.on_push = nullptr;

  // Level 0 to A and B while B ignores info: A only; A listed twice: one reference; no create_date:
  // the insertion time is pushed; an empty list: stored, pushed to nobody.
  ASSERT_EQ(call("PUT", "/api/v1/ignore_info", "token-b").status, 200);
  // User 7 appears twice and B ignores level 0, so this leaves one row in user_notification and
  // one reference, for user 7. Together with the first event that makes the two references counted
  // below.
  publish("dataset_loaded", {{"users", {7, 8, 7}},
                             {"source_module_name", "manager"},
                             {"event_level", 0},
                             {"event_data", {{"name", "ds"}, {"id", 3}}}});
  publish("dataset_updated", {{"users", json::array()}, {"source_module_name", "manager"}, {"event_level", 1}});
  publish("project_exported", {{"users", {8}}, {"source_module_name", "dashboard"}, {"event_level", 1}});
  ASSERT_TRUE(b.wait_for(1));
  ASSERT_TRUE(a.wait_for(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.received().size(), 2u);
  ASSERT_EQ(b.received().size(), 1u);
  EXPECT_EQ(b.received()[0]["event_type"], "project_exported");
  auto info = a.received()[1];
  EXPECT_EQ(info["event_type"], "dataset_loaded");
  auto a_list = list("token-a");
  EXPECT_EQ(a_list["total"], 2);
  EXPECT_EQ(a_list["rows"][0]["create_date"], info["create_date"]);  // the stored insertion time
  // This is how a zero time is written; it would appear if the missing date were passed on rather
  // than filled in at the insert.
  EXPECT_NE(info["create_date"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(list("token-b")["total"], 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_notification_users_ref WHERE user_id = 7"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_notification WHERE event_type = 'dataset_updated'"), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_notification WHERE event_type = 'dataset_loaded'"), 1);

  // A body that is not JSON is refused and the next message handled.
  publish_raw("dataset_loaded", "not json");
  publish("dataset_loaded", {{"users", {7}}, {"source_module_name", "manager"}, {"event_level", 1}});
  ASSERT_TRUE(a.wait_for(3));
  EXPECT_NE(out->text().find("error during binding delivery json"), std::string::npos);

  // The WebSocket down: stored and acknowledged; after the reconnect the next one is pushed.
  peers.stop();
  publish("dataset_loaded", {{"users", {7}}, {"source_module_name", "manager"}, {"event_level", 1}});
  // Six rows: four from the events above, one sent after the refused body, which stores nothing,
  // and the one just published. The count shows that storing does not depend on the WebSocket.
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] { return count("SELECT count(*) AS n FROM user_notification") == 6; }));
  peers.start(peers.port());
  Browser a2(peers.ws_url(), "token-a");
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] {
    return out->text().find("successfully reconnected") != std::string::npos;
  })) << out->text();
  std::this_thread::sleep_for(300ms);
  publish(
      "widget_exported",
      {{"users", {7}}, {"source_module_name", "dashboard"}, {"event_level", 2}, {"event_data", {{"error", "failed"}}}});
  // (A send made while the link was down waits for the reconnect, so the stored one may come first.)
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] {
    for (const auto& p : a2.received()) {
      if (p["event_level"] == 2) return true;
    }
    return false;
  }));
}

TEST_F(Service, HttpApiCases) {
  start();
  // Minutes 00 to 31 give every event its own date, so the order of the list is known. The first
  // two go to both users, the other thirty to A alone.
  for (int i = 0; i < 32; ++i) {
    publish("dataset_loaded", {{"create_date", fmt::format("2024-05-01T10:{:02d}:00Z", i)},
                               {"users", i < 2 ? json{7, 8} : json{7}},
                               {"source_module_name", "manager"},
                               {"event_level", 1}});
  }
  ASSERT_TRUE(
      rmq::testing::eventually(20s, [&] { return count("SELECT count(*) AS n FROM user_notification") == 32; }));
  auto first = list("token-a");
  // Without a limit a page holds 30 rows, while total counts all 32. The newest comes first: i =
  // 31 is 10:31.
  ASSERT_EQ(first["rows"].size(), 30u);
  EXPECT_EQ(first["total"], 32);
  EXPECT_EQ(first["rows"][0]["create_date"], "2024-05-01T10:31:00Z");
  std::uint64_t newest = first["rows"][0]["id"], oldest_shared = 0;
  {
    auto all = list("token-b");
    ASSERT_EQ(all["total"], 2);
    oldest_shared = all["rows"][1]["id"];
  }

  struct Case {
    std::string method, path, token;
    std::optional<std::string> body;
    int status;
    std::string answer;  // exact JSON; "-" for an empty body; "" to skip
  };
  const std::string limit_max =
      R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{"limit":{"key":"max","condition":"250"}}})";
  // The order counts, as each request works on what the ones before left. A has 32 unread; marking
  // the newest leaves 31; an empty ids list marks all the rest, giving 0, while B still has its
  // own 2 unread. B's delete of a notification it does not hold answers 200, and ignore_info sent
  // twice does too.
  const std::vector<Case> cases = {
      {"GET", "/api/v1", "", std::nullopt, 401, R"({"message":"Unauthorized","code":0})"},
      {"GET", "/api/v1/count_unread", "nobody", std::nullopt, 401, R"({"message":"Unauthorized","code":0})"},
      {"GET", "/api/v1?limit=0", "token-a", std::nullopt, 400, ""},
      {"GET", "/api/v1?limit=251", "token-a", std::nullopt, 400, limit_max},
      {"GET", "/api/v1?offset=-1", "token-a", std::nullopt, 400, ""},
      {"DELETE", "/api/v1/0", "token-a", std::nullopt, 400, ""},
      {"PUT", "/api/v1/mark_viewed", "token-a", std::nullopt, 400, ""},
      {"GET", "/api/v1/count_unread", "token-a", std::nullopt, 200, R"({"count":32})"},
      {"PUT", "/api/v1/mark_viewed", "token-a", fmt::format(R"({{"ids":[{}]}})", newest), 200, "-"},
      {"GET", "/api/v1/count_unread", "token-a", std::nullopt, 200, R"({"count":31})"},
      {"GET", "/api/v1?is_viewed=false&limit=1", "token-a", std::nullopt, 200, ""},
      {"GET", "/api/v1?offset=100", "token-a", std::nullopt, 200, R"({"rows":[],"total":32})"},
      {"PUT", "/api/v1/mark_viewed", "token-a", R"({"ids":[]})", 200, "-"},
      {"GET", "/api/v1/count_unread", "token-a", std::nullopt, 200, R"({"count":0})"},
      {"GET", "/api/v1/count_unread", "token-b", std::nullopt, 200, R"({"count":2})"},
      {"DELETE", fmt::format("/api/v1/{}", newest), "token-b", std::nullopt, 200, "-"},
      {"GET", "/api/v1/is_ignores_info", "token-a", std::nullopt, 200, R"({"is_ignores":false})"},
      {"PUT", "/api/v1/ignore_info", "token-a", std::nullopt, 200, "-"},
      {"PUT", "/api/v1/ignore_info", "token-a", std::nullopt, 200, "-"},
      {"GET", "/api/v1/is_ignores_info", "token-a", std::nullopt, 200, R"({"is_ignores":true})"},
      {"PUT", "/api/v1/stop_ignore_info", "token-a", std::nullopt, 200, "-"},
      {"GET", "/api/v1/is_ignores_info", "token-a", std::nullopt, 200, R"({"is_ignores":false})"},
      {"DELETE", "/api/v1", "token-a", std::nullopt, 200, "-"},
      {"GET", "/api/v1", "token-a", std::nullopt, 200, R"({"rows":[],"total":0})"},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.method, tc.path, tc.token, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << " " << r.body;
    if (tc.answer == "-") {
      EXPECT_TRUE(r.body.empty()) << tc.path << ": " << r.body;
    } else if (!tc.answer.empty()) {
      EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(tc.answer)) << tc.method << " " << tc.path;
    }
    if (tc.path == "/api/v1?is_viewed=false&limit=1") {
      auto j = json::parse(r.body);
      // The filter narrows total to the 31 unread ones; limit=1 shortens only rows.
      EXPECT_EQ(j["total"], 31);
      EXPECT_EQ(j["rows"].size(), 1u);
      EXPECT_EQ(j["rows"][0]["is_viewed"], false);
    }
    if (tc.path == "/api/v1/0") {
      EXPECT_EQ(json::parse(r.body)["errors"]["id"]["key"], "required");
    }
    if (tc.path == "/api/v1/mark_viewed" && !tc.body) {
      EXPECT_EQ(json::parse(r.body)["message"], "received unexpected data types");
    }
  }
  // Delete all kept what B shares.
  auto b_list = list("token-b");
  EXPECT_EQ(b_list["total"], 2);
  EXPECT_EQ(b_list["rows"][1]["id"], oldest_shared);
}

// Values the request gets wrong are answered 400 with the decoder's or the validator's reason, never 500,
// and no answer carries the database's text; nothing stored changes.
TEST_F(Service, ClientErrorsAreBadRequestsWithoutDatabaseText) {
  start();
  publish("dataset_loaded", {{"create_date", "2024-05-01T10:00:00Z"},
                             {"users", json{7}},
                             {"source_module_name", "manager"},
                             {"event_level", 1}});
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] { return count("SELECT count(*) AS n FROM user_notification") == 1; }));
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string code;  // the answer's type word
  };
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it fails in
  // decoding like -1 and abc. 0 decodes well and is turned down afterwards by the validator, which
  // is why its code differs.
  const std::vector<Case> cases = {
      {"DELETE", "/api/v1/-1", std::nullopt, "bad request"},
      {"DELETE", "/api/v1/abc", std::nullopt, "bad request"},
      {"DELETE", "/api/v1/18446744073709551616", std::nullopt, "bad request"},
      {"DELETE", "/api/v1/0", std::nullopt, "validation error"},
      {"PUT", "/api/v1/mark_viewed", std::nullopt, "bad request"},
      {"PUT", "/api/v1/mark_viewed", R"({"ids":[-1]})", "bad request"},
      {"PUT", "/api/v1/mark_viewed", R"({"ids":"1"})", "bad request"},
      {"GET", "/api/v1?limit=abc", std::nullopt, "bad request"},
      {"GET", "/api/v1?is_viewed=maybe", std::nullopt, "bad request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body.value_or(""));
    auto r = call(tc.method, tc.path, "token-a", tc.body);
    EXPECT_EQ(r.status, 400) << r.body;
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["code"], tc.code) << r.body;
    EXPECT_EQ(body["httpCode"], 400) << r.body;
    for (const char* db_text : {"SQLSTATE", "ERROR:", "out of range for type", "invalid input syntax", "violates"})
      EXPECT_EQ(r.body.find(db_text), std::string::npos) << db_text << " in " << r.body;
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_notification"), 1);
}

TEST_F(Service, FileCleanUp) {
  start();
  auto send = [&](std::uint64_t user, const std::string& type, int level, json data) {
    publish(type,
            {{"users", {user}}, {"source_module_name", "dashboard"}, {"event_level", level}, {"event_data", data}});
  };
  // Of these five only the first should lead to a file deletion: a widget_exported event, without
  // an error, whose path stays under exported_data. The others break one condition each: an error,
  // another type, an absolute path, a path with two dots.
  send(7, "widget_exported", 1, {{"storage_path", "exported_data/7/a.xlsx"}});
  send(7, "widget_exported", 2, {{"storage_path", "exported_data/7/b.xlsx"}, {"error", "x"}});
  send(7, "report_ready", 1, {{"storage_path", "exported_data/7/c.xlsx"}});
  send(7, "widget_exported", 1, {{"storage_path", "/etc/passwd"}});
  send(7, "widget_exported", 1, {{"storage_path", "exported_data/../secret"}});
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] { return count("SELECT count(*) AS n FROM user_notification") == 5; }));
  auto rows = list("token-a")["rows"];
  // Gives 0 when no row fits. The service answers that id with 400, so the status check on the
  // delete would catch it.
  auto id_of = [&](const std::string& path) -> std::uint64_t {
    for (const auto& r : rows) {
      if (r["event_data"].value("storage_path", "") == path && !r["event_data"].contains("error") &&
          r["event_type"] == "widget_exported")
        return r["id"];
    }
    return 0;
  };
  // The first two look-ups name a manager that does not answer; the third attempt reaches it.
  peers.manager_down_for(2);
  int lookups_before = peers.lookups();
  ASSERT_EQ(call("DELETE", fmt::format("/api/v1/{}", id_of("exported_data/7/a.xlsx"))).status, 200);
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] { return peers.storage_calls().size() == 1; }));
  auto first = peers.storage_calls()[0];
  EXPECT_EQ(json::parse(first.body), json::parse(R"({"paths":["exported_data/7/a.xlsx"]})"));
  EXPECT_EQ(first.module_name, "notifications");
  EXPECT_EQ(first.module_token, peers.secret);
  // Two look-ups that named the dead address and the one that worked: the manager is looked up
  // afresh for each attempt.
  EXPECT_EQ(peers.lookups() - lookups_before, 3);

  // Delete all: error, report_ready and unsafe paths send nothing; a 404 is logged, not retried.
  send(7, "project_exported", 1, {{"storage_path", "exported_data/7/d.zip"}});
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] { return count("SELECT count(*) AS n FROM user_notification") == 5; }));
  // Only the next storage call gets 404. A retry would be answered 200 and recorded as a third
  // call, which the count after the pause rules out.
  peers.answer_storage({404});
  ASSERT_EQ(call("DELETE", "/api/v1").status, 200);
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] { return peers.storage_calls().size() == 2; }));
  EXPECT_EQ(json::parse(peers.storage_calls()[1].body), json::parse(R"({"paths":["exported_data/7/d.zip"]})"));
  ASSERT_TRUE(rmq::testing::eventually(5s, [&] {
    return out->text().find("Error during deleting notification linked files in cloud storage") != std::string::npos;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peers.storage_calls().size(), 2u);
  EXPECT_NE(out->text().find("/etc/passwd"), std::string::npos);  // logged and skipped
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_notification"), 0);
}

}  // namespace
}  // namespace services::notifications::cmd

namespace services::notifications::cmd {
namespace {

TEST_F(Service, DatabaseOutageLosesNothing) {
  // A server of the test's own, because it is stopped and started again while the service runs;
  // the fixture's database stays up but is not used by the service here.
  lt::OwnPostgres own;
  {
    auto c = tools::db::postgres::PgConn::open(own.dsn());
    ASSERT_TRUE(c.has_value()) << c.error().what();
    auto r = internal::migrations::new_runner(**c, config::kBuildVersion, [](const std::string&) {});
    ASSERT_TRUE(r && (*r)->migrate(::tools::testing::test_ctx()));
  }
  cfg->database.dsn = own.dsn();
  start();
  own.stop();
  for (int i = 0; i < 10; ++i)
    publish("dataset_loaded", {{"users", {7}}, {"source_module_name", "manager"}, {"event_level", 1}});
  ASSERT_TRUE(rmq::testing::eventually(
      10s, [&] { return out->text().find("error during creating and sending notification") != std::string::npos; }));
  own.start();
  auto stored = [&]() -> std::int64_t {
    auto c = tools::db::postgres::PgConn::open(own.dsn());
    if (!c) return -1;
    auto r = (*c)->query_row(::tools::testing::test_ctx(),
                             "SELECT count(*) AS n FROM user_notification_users_ref WHERE user_id = 7");
    return r ? *r->get<std::int64_t>("n") : -1;
  };
  // The wait ends at exactly 10 references, one for each event published during the outage; a lost
  // event would leave it at 9 until the time runs out.
  ASSERT_TRUE(rmq::testing::eventually(60s, [&] { return stored() == 10; })) << stored();
}

// Events the database refuses for good are logged with the reason and acknowledged: they neither come
// back nor hold up the events behind them.
TEST_F(Service, EventsTheDatabaseRefusesAreAcknowledged) {
  start();
  // 2^63, one above the largest bigint. It passes the decoding and is refused only by the
  // database, with SQLSTATE 22003.
  publish("dataset_loaded", {{"users", {9223372036854775808ull}}, {"source_module_name", "manager"}});
  publish("dataset_loaded",
          {{"users", {7}}, {"source_module_name", "manager"}, {"event_data", {{"note", std::string("a\0b", 3)}}}});
  publish("dataset_loaded", {{"users", {7}}, {"source_module_name", "manager"}, {"event_level", 1}});
  ASSERT_TRUE(rmq::testing::eventually(
      20s, [&] { return count("SELECT count(*) AS n FROM user_notification_users_ref WHERE user_id = 7") == 1; }));
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] {
    std::string t = out->text();
    // Counts the refusals; exactly 2 is wanted, since a refused event that was delivered again
    // would be logged a third time.
    std::size_t n = 0;
    for (auto at = t.find("event refused by the database"); at != std::string::npos;
         at = t.find("event refused by the database", at + 1))
      ++n;
    return n == 2;
  })) << out->text();
  std::string lines = out->text();
  EXPECT_NE(lines.find("SQLSTATE 22003"), std::string::npos) << lines;  // the user id out of range
  // This is the message of a failure that is tried again, as in the outage test; a refusal must
  // not take that path.
  EXPECT_EQ(lines.find("error during creating and sending notification"), std::string::npos) << lines;
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_notification"), 1);
  // Settled: once the service is gone nothing waits in its queue.
  stop();
  // RabbitMQ puts unacknowledged messages back in the queue when their consumer's connection
  // closes. With the service stopped first, an event it had never acknowledged would therefore
  // show up in Messages.
  auto ch = pub_conn->NewChannel();
  ASSERT_TRUE(ch.has_value());
  auto q = (*ch)->queue_inspect("notifications.user_notifications");
  ASSERT_TRUE(q.has_value()) << q.error().what();
  EXPECT_EQ(q->Messages, 0u);
}

TEST_F(Service, BrokerRestartMidStream) {
  start();
  // A second publisher, with confirms and retries, takes the place of the fixture's, which has
  // neither: only a confirmed message can be expected to outlive the restart.
  auto bc = rmq::Dial(vhost.url(), rmq::testing::unique("kvt-notify-confirm"));
  ASSERT_TRUE(bc.has_value());
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(vhost.url()), ::tools::logging::new_logger());
  rmq::ExchangeParams e;
  e.Name = "notifications";
  e.Kind = "topic";
  e.Durable = true;
  auto p = rmq::Publisher::NewPublisher(conn, e, conn->log(), {rmq::WithPublishConfirms(), rmq::WithRetryPublish()});
  ASSERT_TRUE(p.has_value());
  int confirmed = 0;
  for (int i = 0; i < 60; ++i) {
    // Messages 0 to 29 go out before the restart and 30 to 59 after it. The exchange and queue are
    // durable and the messages persistent, so those still queued are there when the broker
    // returns.
    if (i == 30) {
      lt::OwnBroker::instance().stop();
      lt::OwnBroker::instance().start();
    }
    rmq::Publishing m;
    m.ContentType = "application/json";
    m.DeliveryMode = rmq::Persistent;
    m.Body =
        json{{"users", {7}}, {"source_module_name", "manager"}, {"event_level", 1}, {"event_data", {{"n", i}}}}.dump();
    if ((*p)->Publish(tools::platform::Ctx().with_timeout(60s), "notifications.dataset_loaded", false, false, m))
      ++confirmed;
  }
  EXPECT_EQ(confirmed, 60);
  // Counts distinct values of n, not rows: a message sent or delivered twice around the restart
  // may be stored twice, and that is accepted, while a missing number is not.
  ASSERT_TRUE(rmq::testing::eventually(120s, [&] {
    return count("SELECT count(DISTINCT event_data ->> 'n') AS n FROM user_notification") >= confirmed;
  })) << count("SELECT count(*) AS n FROM user_notification");
  conn->Close();
}

}  // namespace
}  // namespace services::notifications::cmd
