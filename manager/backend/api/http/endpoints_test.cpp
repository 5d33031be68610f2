// The service endpoints behind their real routes: browser push (/ws, /notification) and the services'
// room server (/ws-server).
#include <gtest/gtest.h>

#include "common/backend/tools/websocket/client/dial.hpp"
#include "common/backend/tools/websocket/server/server.hpp"
#include "common/backend/tools/websocket/test_support.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "manager/backend/api/http/client-api/debug/debug.hpp"
#include "manager/backend/api/http/client-api/notification/notification.hpp"
#include "manager/backend/api/http/client-api/ws-server/ws_server.hpp"
#include "manager/backend/api/http/client-api/ws/ws.hpp"
#include "manager/backend/api/http/router_test_support.hpp"

namespace manager::api::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace wss = internal::services::websocket_service;
using ::tools::websocket::testing::eventually;

// Mounts the handlers on their routes and keeps what the tests look into. Members are destroyed in
// reverse order, so the order matters: the fixture goes before the handlers bound to its routes,
// and timers, whose address rooms holds, goes last.
struct Endpoints {
  Endpoints() {
    browsers = wss::NewService();
    rooms = std::make_shared<::tools::websocket::server::RoomServer>(::tools::websocket::server::RoomServerSettings{
        .logger = ::tools::websocket::testing::captured_logger().first, .timers = &timers});
    // No log and no dataset reader, so in these tests only a share link's own set limits which
    // datasets a connection hears of.
    ws = std::make_shared<client_api::ws::Handler>(browsers, nullptr);
    // The error log is left empty; the warnings about dropped messages are collected in warnings.
    ws_server =
        std::make_shared<client_api::ws_server::Handler>(rooms, nullptr, [this](const std::string& s) { warn(s); });
    ResourceHandlers h;
    h.add(bind(*ws, ws_routes()));
    h.add(bind(*ws_server, ws_server_routes()));
    debug = std::make_shared<client_api::debug::Handler>(::tools::metrics_service::NewService(nullptr),
                                                         std::chrono::milliseconds(50));
    h.add(bind(*debug, debug_routes()));
    // The notification handler needs RestService, which is available only through the dependencies
    // passed to this callback, so it is built and added here and not with the others.
    fixture =
        std::make_unique<Fixture>("modsecret", true, std::move(h), [this](RouterDependencies& d, ResourceHandlers& h) {
          notification = std::make_shared<client_api::notification::Handler>(d.RestService, browsers);
          h.add(bind(*notification, notification_routes()));
        });
  }
  std::string ws_url(const std::string& path) {
    return "ws://127.0.0.1:" + std::to_string(fixture->server->server.port()) + path;
  }
  // Runs on the server's side while the test polls warnings from its own thread, hence the lock on
  // both sides.
  void warn(const std::string& s) {
    std::lock_guard l(m);
    warnings.push_back(s);
  }
  ::tools::platform::TimerService timers;
  std::shared_ptr<wss::Service> browsers;
  std::shared_ptr<::tools::websocket::server::RoomServer> rooms;
  std::shared_ptr<client_api::ws::Handler> ws;
  std::shared_ptr<client_api::ws_server::Handler> ws_server;
  std::shared_ptr<client_api::notification::Handler> notification;
  std::shared_ptr<client_api::debug::Handler> debug;
  std::unique_ptr<Fixture> fixture;
  std::mutex m;
  std::vector<std::string> warnings;
};

// Takes /ws from a refused dial through a request without upgrade to a live subscription, then
// posts as a module and reads what the browser receives.
TEST(Endpoints, BrowserPushNeedsAUserAndDeliversPostedNotifications) {
  Endpoints e;
  // without credentials the upgrade is refused
  auto anon = ::tools::websocket::client::Dial(e.ws_url("/api/v1/ws"), {});
  EXPECT_FALSE(anon);
  // a plain GET with credentials but no upgrade: the upgrade's own 400
  EXPECT_EQ(e.fixture->send("GET", "/api/v1/ws", {{"Test-User", "1||"}}).status, 400);

  auto conn = ::tools::websocket::client::Dial(e.ws_url("/api/v1/ws"), {{"Test-User", "1||"}});
  ASSERT_TRUE(conn) << conn.error().what();
  // The dial can return before the service has registered the subscriber. Without this wait the
  // notification could be sent while nobody listens.
  ASSERT_TRUE(eventually([&] { return e.browsers->subscribers() == 1; }));

  ::tools::http_client::Request post;
  post.method = "POST";
  post.url = e.fixture->server->url("/api/v1/notification/42");
  // Posts as a module; the token is the secret given to the fixture in Endpoints.
  post.headers = {
      {"Module-Name", "notifications"}, {"Module-Token", "modsecret"}, {"Content-Type", "application/json"}};
  post.body = R"({"from":3,"payload":{"b":1,"a":"x"}})";
  auto res = e.fixture->client.Do(::tools::platform::Ctx(), post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  auto m = (*conn)->read();
  ASSERT_TRUE(m);
  // Compares the whole text: the payload keeps its posted order, "b" before "a", where a sorting
  // JSON object would swap them, and the message ends in a newline.
  EXPECT_EQ(m->data, "{\"code\":2,\"from\":3,\"payload\":{\"b\":1,\"a\":\"x\"}}\n");

  // A string in "from" where a number is expected must be refused with an explanation, not pushed
  // to the browser.
  post.body = R"({"from":"three","payload":1})";
  res = e.fixture->client.Do(::tools::platform::Ctx(), post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("received unexpected data types"), std::string::npos) << res->body;
}

// A share-link visitor (the test link opens datasets 1 and 12; its owner is user 9) hears of the link's
// datasets only, and never what is sent to the link's owner.
TEST(Endpoints, BrowserPushOfAShareLinkVisitorKeepsToTheLinksDatasets) {
  Endpoints e;
  auto owner = ::tools::websocket::client::Dial(e.ws_url("/api/v1/ws"), {{"Test-User", "9||"}});
  ASSERT_TRUE(owner) << owner.error().what();
  auto visitor = ::tools::websocket::client::Dial(e.ws_url("/api/v1/ws"), {{"Test-Share", "unlimited"}});
  ASSERT_TRUE(visitor) << visitor.error().what();
  // Both must be registered before anything is sent, or a missing message would prove nothing.
  ASSERT_TRUE(eventually([&] { return e.browsers->subscribers() == 2; }));

  // The two messages the visitor must not get go out first. If either leaked, it would arrive
  // ahead of the dataset 1 message read below.
  e.browsers->SendChangeExportStatus(9, {{"id", 77}});
  e.browsers->BroadcastDatasetStateChanged(2, 1);
  (*owner)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  auto mine = (*owner)->read();
  ASSERT_TRUE(mine) << mine.error().what();
  // Code 3 is the export status addressed to user 9, the first message sent after the owner
  // subscribed.
  EXPECT_NE(mine->data.find("\"code\":3"), std::string::npos) << mine->data;

  e.browsers->BroadcastDatasetStateChanged(1, 1);
  (*visitor)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  auto seen = (*visitor)->read();
  ASSERT_TRUE(seen) << seen.error().what();
  // the first message it gets: neither the owner's export nor dataset 2
  const auto first = nlohmann::json::parse(seen->data, nullptr, false);
  // A missing field falls back to 0, which cannot equal the expected 1, so the test fails on it.
  EXPECT_EQ(first.value("code", 0), 1) << seen->data;
  EXPECT_EQ(first["payload"].value("id", 0), 1) << seen->data;
}

// Puts a user and a module into one room and shows that the user's reserved actions vanish while
// the module's broadcast arrives.
TEST(Endpoints, RoomServerIndexesUsersNotModulesAndDropsUserBroadcasts) {
  Endpoints e;
  EXPECT_FALSE(::tools::websocket::client::Dial(e.ws_url("/api/v1/ws-server"), {}));

  auto user = ::tools::websocket::client::Dial(e.ws_url("/api/v1/ws-server"), {{"Test-User", "17||"}});
  ASSERT_TRUE(user) << user.error().what();
  auto module = ::tools::websocket::client::Dial(e.ws_url("/api/v1/ws-server"),
                                                 {{"Module-Name", "dashboard"}, {"Module-Token", "modsecret"}});
  ASSERT_TRUE(module) << module.error().what();
  // Indexing happens on the server after the dial has returned, so the test polls for user 17.
  ASSERT_TRUE(eventually([&] { return e.rooms->ClientByID(17) != nullptr; }));
  // A connection without an identifier must not show up under 0 either.
  EXPECT_EQ(e.rooms->ClientByID(0), nullptr);

  // both join room "r"
  ASSERT_TRUE((*user)->write(::tools::http::WsMessageType::text, R"({"action":2,"event":"r"})"));
  ASSERT_TRUE((*module)->write(::tools::http::WsMessageType::text, R"({"action":2,"event":"r"})"));
  // Both joins must have taken effect, or the module's broadcast could run before the user is in
  // the room.
  ASSERT_TRUE(eventually([&] { return e.rooms->RoomSize("r") == 2; }));
  // the user's broadcast and delivery by id are dropped with a warning
  ASSERT_TRUE((*user)->write(::tools::http::WsMessageType::text, R"({"action":0,"event":"r","payload":"from user"})"));
  // 17 is this user's own identifier, so a delivery that got through would address this very
  // connection and could be read below in place of the module's message.
  ASSERT_TRUE((*user)->write(::tools::http::WsMessageType::text,
                             R"({"action":4,"event":"r","clients_to_send":[17],"payload":"by id"})"));
  // Two warnings mean that both messages have been handled, so the module's broadcast comes after
  // them for certain.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(e.m);
    return e.warnings.size() == 2;
  }));
  // the module's broadcast reaches the user
  ASSERT_TRUE(
      (*module)->write(::tools::http::WsMessageType::text, R"({"action":0,"event":"r","payload":"from module"})"));
  (*user)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  // The first message read has to be the module's; a leaked one sent earlier would fail the
  // comparison.
  auto m = (*user)->read();
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_NE(m->data.find("from module"), std::string::npos) << m->data;
}

// Checks the page and its WebSocket against the same pair of callers: user 1 without and with the
// super mark.
TEST(Endpoints, StatisticsPageForSuperUsersOnly) {
  Endpoints e;
  const ::tools::http_client::Headers super{{"Test-User", "1|super|"}};
  EXPECT_EQ(e.fixture->send("GET", "/api/v1/debug/statsviz/", {{"Test-User", "1||"}}).status, 403);
  auto page = e.fixture->send("GET", "/api/v1/debug/statsviz/", super);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Manager statistics"), std::string::npos);
  // Even a super user gets 404 for an unknown name below the page.
  EXPECT_EQ(e.fixture->send("GET", "/api/v1/debug/statsviz/other.js", super).status, 404);
  // The WebSocket route has to refuse the plain user as well, not only the page that opens it.
  EXPECT_FALSE(::tools::websocket::client::Dial(e.ws_url("/api/v1/debug/statsviz/ws"), {{"Test-User", "1||"}}));
  auto conn = ::tools::websocket::client::Dial(e.ws_url("/api/v1/debug/statsviz/ws"), super);
  ASSERT_TRUE(conn) << conn.error().what();
  (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  // Reads two messages to show that the statistics keep coming and are not a single snapshot. Text
  // that is no JSON makes parse() throw, which fails the test.
  for (int i = 0; i < 2; ++i) {
    auto m = (*conn)->read();
    ASSERT_TRUE(m) << m.error().what();
    auto j = nlohmann::json::parse(m->data);
    EXPECT_TRUE(j.contains("cpu") && j.contains("memory") && j.contains("time")) << m->data;
  }
}

}  // namespace
}  // namespace manager::api::http
