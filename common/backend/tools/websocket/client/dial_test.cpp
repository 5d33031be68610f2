// DialAsync: the handshake and its failures reported through the callback, also when called from a
// server's I/O thread (the gateway's tunnel dials from there).
#include "common/backend/tools/websocket/client/dial.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/backend/tools/http/test_server.hpp"

namespace tools::websocket::client {
namespace {

using namespace std::chrono_literals;

// Runs dials against a local HTTP server and collects each callback's outcome in a promise the
// test thread waits on. The first part chains connections: a blocking dial opens /relay, whose
// upgrade handler dials /echo on the same server and records the text that comes back. The second
// part feeds failing URLs to DialAsync and looks for a typical piece of each error text. The
// promise for the relay is declared before the server, so it outlives the handlers that refer to
// it.
TEST(DialAsync, ConnectsFromAServerIoThreadAndReportsFailures) {
  http::Engine e;
  // Echoes one message.
  e.GET("/echo", [](http::Context& c) {
    (void)c.upgrade_websocket_async([](http::WebSocketConnectionPtr ws) {
      // The callback holds the shared pointer, which keeps the connection alive until the message
      // arrives.
      ws->read_async([ws](platform::Result<http::WsMessage> m) {
        // Closes only once the write has completed, so the echo goes out before the close.
        if (m) ws->write_async(m->type, m->data, [ws](platform::Status) { ws->close_async(1000, ""); });
      });
    });
  });
  // Dials the echo route from the I/O thread without blocking it, and answers with what came back.
  std::promise<std::string> relayed;
  e.GET("/relay", [&](http::Context& c) {
    // The Host header of the incoming request carries the server's address and port, so the route
    // need not know them.
    std::string target = "ws://" + c.request().host + "/echo";
    (void)c.upgrade_websocket_async([&relayed, target](http::WebSocketConnectionPtr) {
      DialAsync(target, {}, {.handshake_timeout = 5s}, [&relayed](platform::Result<http::WebSocketConnectionPtr> r) {
        // Each path through the nested callbacks sets the promise exactly once; a second set_value
        // would throw.
        if (!r) return relayed.set_value("dial: " + r.error().what());
        auto up = *r;
        up->write_async(http::WsMessageType::text, "ping", [up, &relayed](platform::Status w) {
          if (!w) return relayed.set_value("write: " + w.error().what());
          up->read_async([up, &relayed](platform::Result<http::WsMessage> m) {
            relayed.set_value(m ? m->data : "read: " + m.error().what());
            up->end();
          });
        });
      });
    });
  });
  http::testing::TestServer s(e);
  const std::string base = "ws://127.0.0.1:" + std::to_string(s.server.port());

  auto client = Dial(base + "/relay", {}, {.handshake_timeout = 5s});
  ASSERT_TRUE(client) << client.error().what();
  // Works even if the relay has already finished, since the promise keeps its value.
  auto got = relayed.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "ping");
  (*client)->end();

  struct Case {
    std::string url;
    std::string error_part;
  };
  // One failure per stage: scheme check, URL parsing, TCP connect to a port where no listener is
  // expected, and an upgrade answered with 404.
  for (const Case& c :
       {Case{"http://127.0.0.1/x", "unsupported URL scheme"}, Case{"no-scheme", "malformed"},
        Case{"ws://127.0.0.1:1/x", "dial tcp 127.0.0.1:1"}, Case{base + "/missing", "bad handshake (status 404)"}}) {
    std::promise<std::string> p;
    DialAsync(c.url, {}, {.handshake_timeout = 5s}, [&p](platform::Result<http::WebSocketConnectionPtr> r) {
      p.set_value(r ? "connected" : r.error().what());
    });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << c.url;
    EXPECT_NE(f.get().find(c.error_part), std::string::npos) << c.url;
  }
}

}  // namespace
}  // namespace tools::websocket::client
