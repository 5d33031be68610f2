// WebSocket tunnels through the gateway to a WebSocket back end.
#include <gtest/gtest.h>

#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "gateway/tests/fixture.hpp"

namespace gateway::testing {
namespace {

using tools::http::WsMessageType;
namespace wsc = tools::websocket::client;

// A WebSocket back end: echoes messages; "close:<code>:<text>" closes with that code and text; notes the
// handshake's Authorization and query; /refuse answers the handshake 403.
struct WsBackend {
  // Both routes are registered before the server is made from the engine, so a test never meets a
  // back end that lacks one of them.
  WsBackend() {
    e.GET("/ws", [this](Context& c) {
      {
        // The handler writes these while a test may read them. The block ends before the upgrade,
        // because the pong handler takes the same non-recursive mutex.
        std::lock_guard lk(m);
        authorization = c.header("Authorization");
        // Kept apart from the value so that a test can tell a missing header from an empty one.
        has_authorization = c.request().headers.has("Authorization");
        query = c.request().raw_query;
        module_name = c.header("Module-Name");
      }
      (void)c.upgrade_websocket([this](tools::http::WebSocketConnectionPtr ws) {
        ws->set_pong_handler([this](std::string_view p) {
          std::lock_guard lk(m);
          pongs.emplace_back(p);
        });
        while (auto msg = ws->read()) {
          // A prefix test, so "ping:p1" sends a ping with payload "p1" and gets no echo, while a
          // plain "ping" without the colon is echoed like other text.
          if (msg->data.rfind("ping:", 0) == 0) {
            (void)ws->ping(msg->data.substr(5), std::chrono::steady_clock::now() + 5s);
            continue;
          }
          if (msg->data.rfind("close:", 0) == 0) {
            // For "close:4000:x" the rest is "4000:x" and the colon is at 4, giving code 4000 and
            // text "x". "close:0:" gives code 0 and an empty text. The code must be a number,
            // since std::stoi throws otherwise.
            auto rest = msg->data.substr(6);
            auto colon = rest.find(':');
            (void)ws->close(std::stoi(rest.substr(0, colon)), rest.substr(colon + 1));
            return;
          }
          // The type is handed back with the data, so text returns as text and binary as binary. A
          // failed write ends the session.
          if (!ws->write(msg->type, msg->data)) return;
        }
      });
    });
    e.GET("/refuse", [](Context& c) { c.text(403, "no"); });
    server = std::make_unique<tools::http::testing::TestServer>(e);
  }
  tools::http::Engine e;
  std::mutex m;
  std::string authorization, query, module_name;
  std::vector<std::string> pongs;
  bool has_authorization = false;
  // Last, so that it stops (and its handlers end) before the members they write go.
  std::unique_ptr<tools::http::testing::TestServer> server;
};

std::string ws_url(const Gateway& gw, const std::string& path) {
  return "ws://127.0.0.1:" + std::to_string(gw.port()) + path;
}

// The count changes on the gateway's side some time after a client connects or leaves, so it is
// polled for up to 10 s. The last check reports the actual count if the wait ran out.
void wait_for_tunnels(Gateway& gw, std::int64_t n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (gw.app->proxy->GetNumOfWSConnections() != n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gw.app->proxy->GetNumOfWSConnections(), n);
}

TEST(Tunnel, RelaysMessagesAndCarriesTheSessionCookie) {
  Gateway gw;
  WsBackend be;
  gw.add("svc", be.server->url("/ignored"));
  // Three credentials compete here: the cookie's token, the query's token and the client's own
  // Authorization. The back end must see "Token abc", made from the cookie, and the query
  // unchanged.
  auto c = wsc::Dial(ws_url(gw, "/proxy/svc/ws?room=1&token=q"),
                     {{"Cookie", "token=abc; other=1"}, {"Authorization", "Bearer mine"}});
  ASSERT_TRUE(c) << c.error().what();
  ASSERT_TRUE((*c)->write(WsMessageType::text, "hello"));
  auto m = (*c)->read();
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->type, WsMessageType::text);
  EXPECT_EQ(m->data, "hello");
  // 70000 bytes is more than a 16-bit frame length can hold (65535), and the leading zero byte
  // would cut the message short wherever it was treated as a C string.
  std::string big(70000, 'b');
  big[0] = '\0';
  ASSERT_TRUE((*c)->write(WsMessageType::binary, big));
  m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, WsMessageType::binary);
  EXPECT_EQ(m->data, big);
  {
    std::lock_guard lk(be.m);
    EXPECT_EQ(be.authorization, "Token abc");
    EXPECT_EQ(be.query, "room=1&token=q");
  }
  wait_for_tunnels(gw, 1);

  // The back end closes with 4000 "x": the client sees that code and text.
  ASSERT_TRUE((*c)->write(WsMessageType::text, "close:4000:x"));
  // A close from the peer shows up as a failed read whose error holds a WsClosed with the code and
  // text.
  auto end = (*c)->read();
  ASSERT_FALSE(end);
  const auto* closed = end.error().find<tools::http::WsClosed>();
  ASSERT_NE(closed, nullptr) << end.error().what();
  EXPECT_EQ(closed->code, 4000);
  EXPECT_EQ(closed->reason, "x");
  wait_for_tunnels(gw, 0);

  // A close frame without a code reaches the client as one.
  auto c2 = wsc::Dial(ws_url(gw, "/proxy/svc/ws"), {});
  ASSERT_TRUE(c2);
  ASSERT_TRUE((*c2)->write(WsMessageType::text, "close:0:"));
  end = (*c2)->read();
  ASSERT_FALSE(end);
  closed = end.error().find<tools::http::WsClosed>();
  ASSERT_NE(closed, nullptr) << end.error().what();
  // 1005 is the reserved code for "no status received". It is never sent in a frame, so the
  // client's side supplies it for an empty close.
  EXPECT_EQ(closed->code, 1005);
  wait_for_tunnels(gw, 0);
}

TEST(Tunnel, PingsAndPongsTravelEndToEnd) {
  Gateway gw;
  WsBackend be;
  gw.add("svc", be.server->url(""));
  std::mutex m;  // before the client, whose handler uses them until it goes
  std::vector<std::string> pings;
  auto c = wsc::Dial(ws_url(gw, "/proxy/svc/ws"), {});
  ASSERT_TRUE(c) << c.error().what();
  (*c)->set_ping_handler([&](std::string_view p) {
    std::lock_guard lk(m);
    pings.emplace_back(p);
  });
  ASSERT_TRUE((*c)->write(WsMessageType::text, "ping:p1"));
  // Gives the read below something to return. The back end handles messages in order, so its ping
  // goes out before this echo and has been handled once the echo is read.
  ASSERT_TRUE((*c)->write(WsMessageType::text, "after"));
  auto echoed = (*c)->read();  // the ping is handled while reading
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, "after");
  auto until = std::chrono::steady_clock::now() + 5s;
  // The pong reaches the back end on its own time. The lock is held only for each look, not during
  // the sleep, so that the pong handler can get in.
  for (;;) {
    {
      std::lock_guard lk(be.m);
      if (!be.pongs.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(m);
    EXPECT_EQ(pings, std::vector<std::string>{"p1"}) << "the back end's ping reaches the client";
  }
  std::lock_guard lk(be.m);
  ASSERT_FALSE(be.pongs.empty()) << "the client's pong reaches the back end";
  EXPECT_EQ(be.pongs.front(), "p1");
}

TEST(Tunnel, NoCookieNoAuthorizationAndModuleHeadersFromTrustedPeers) {
  Gateway gw;
  WsBackend be;
  gw.add("svc", be.server->url(""));
  auto c = wsc::Dial(ws_url(gw, "/proxy/svc/ws"),
                     {{"Authorization", "Bearer mine"}, {"Module-Name", "notifications"}, {"Module-Token", "s"}});
  ASSERT_TRUE(c) << c.error().what();
  // The gateway accepts the client before it dials the back end, so a successful Dial proves
  // nothing about the back end. The echo does: the handshake fields were stored before it was
  // sent.
  ASSERT_TRUE((*c)->write(WsMessageType::text, "x"));
  ASSERT_TRUE((*c)->read());
  std::lock_guard lk(be.m);
  EXPECT_FALSE(be.has_authorization) << "the client's own Authorization is not used";
  EXPECT_EQ(be.module_name, "notifications");
}

TEST(Tunnel, CountsOpenTunnelsAndEndsWhenTheClientGoes) {
  Gateway gw;
  WsBackend be;
  gw.add("svc", be.server->url(""));
  std::vector<tools::http::WebSocketConnectionPtr> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = wsc::Dial(ws_url(gw, "/proxy/svc/ws"), {});
    ASSERT_TRUE(c) << c.error().what();
    // No colon, so this is echoed, which shows that the tunnel is up as far as the back end before
    // it is counted.
    ASSERT_TRUE((*c)->write(WsMessageType::text, "ping"));
    ASSERT_TRUE((*c)->read());
    // Holding the pointer keeps the tunnel open after this pass's own result goes out of scope.
    clients.push_back(*c);
  }
  wait_for_tunnels(gw, 3);
  // Run before the metrics are read, so that the gauge shows the present number of tunnels; the
  // same is done again after they end.
  gw.app->statistics->DoHardwareStats(tools::testing::test_ctx());
  EXPECT_NE(gw.app->statistics->Expose().find("ws_num_of_connections{service=\"gateway\"} 3"), std::string::npos);
  (void)clients[0]->close(1000, "bye");
  (void)clients[1]->close(1001);
  // The loop's own pointers are gone, so this drops the last one the test holds.
  clients[2].reset();  // gone without a close frame
  wait_for_tunnels(gw, 0);
  gw.app->statistics->DoHardwareStats(tools::testing::test_ctx());
  EXPECT_NE(gw.app->statistics->Expose().find("ws_num_of_connections{service=\"gateway\"} 0"), std::string::npos);
}

TEST(Tunnel, RefusedBackEndOrForeignOriginEndsTheClient) {
  Gateway gw;
  WsBackend be;
  gw.add("svc", be.server->url(""));
  auto c = wsc::Dial(ws_url(gw, "/proxy/svc/refuse"), {});
  ASSERT_TRUE(c) << "the client's handshake succeeds before the back end is dialled";
  auto m = (*c)->read();
  ASSERT_FALSE(m);
  const auto* closed = m.error().find<tools::http::WsClosed>();
  // 1006 is the reserved code for a connection lost without a close frame, so either that or an
  // error of another kind will do.
  EXPECT_TRUE(closed == nullptr || closed->code == 1006) << "no close frame: " << m.error().what();
  wait_for_tunnels(gw, 0);

  // Here Dial itself fails, unlike the refusal by the back end above, which shows only at the
  // first read.
  auto foreign = wsc::Dial(ws_url(gw, "/proxy/svc/ws"), {{"Origin", "http://evil.example"}});
  EXPECT_FALSE(foreign) << "a cross-site handshake is refused";
  // The Origin sent below has the scheme, host and port of this front end's URL but not its /ui/
  // path. It is accepted for a tunnel to "svc", though it was registered with another service.
  gw.add("front", "http://127.0.0.1:1", "http://app.example:8080/ui/");
  auto listed = wsc::Dial(ws_url(gw, "/proxy/svc/ws"), {{"Origin", "http://app.example:8080"}});
  EXPECT_TRUE(listed) << "a registered front end's origin is accepted";
}

}  // namespace
}  // namespace gateway::testing
