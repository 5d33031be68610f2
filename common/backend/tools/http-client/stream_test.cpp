// Streamed answers of the HTTP client against the engine's test server: the head before the body, the body
// block by block to a sink that may wait, and the idle bound that replaces the total one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace tools::http_client {
namespace {

using namespace std::chrono_literals;
using http::testing::TestServer;

// A server whose /slow answer sends `pieces` pieces `gap` apart; /stall sends one piece and then waits for
// `release`; /ordered holds its body until the client has seen the head.
struct Server {
  http::Engine engine;
  std::atomic<bool> head_seen{false};
  std::atomic<bool> release{false};
  int pieces = 10;
  std::chrono::milliseconds gap{50};
  Server() {
    engine.GET("/slow", [this](http::Context& c) {
      auto s = c.stream();
      s.start(200, {{"Content-Type", "text/plain"}});
      for (int i = 0; i < pieces; ++i) {
        if (!s.write("piece " + std::to_string(i) + ";")) return;
        std::this_thread::sleep_for(gap);
      }
      s.finish();
    });
    engine.GET("/ordered", [this](http::Context& c) {
      auto s = c.stream();
      s.start(201, {{"X-Kind", "streamed"}});
      s.write("x");  // curl hands the head over with the first body bytes
      for (int i = 0; i < 1000 && !head_seen; ++i) std::this_thread::sleep_for(5ms);  // bounded
      if (!head_seen) s.write("[no head yet]");
      s.write("after the head");
      s.finish();
    });
    engine.GET("/stall", [this](http::Context& c) {
      auto s = c.stream();
      s.start(200, {});
      s.write("first");
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(5ms);
      s.finish();
    });
  }
};

TEST(ClientStream, HeadFirstThenTheBodyInBlocks) {
  Server srv;
  TestServer ts(srv.engine);
  Client client;
  std::string body;
  int status_at_head = 0;
  std::string kind;
  auto r = client.stream(Ctx(), {.url = ts.url("/ordered")},
                         {.on_head =
                              [&](const Response& head) {
                                status_at_head = head.status;
                                kind = std::string(head.headers.get("X-Kind"));
                                srv.head_seen = true;
                                return platform::Status{};
                              },
                          .on_block =
                              [&](std::string_view b) {
                                body += b;
                                return platform::Status{};
                              }});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(status_at_head, 201);
  EXPECT_EQ(kind, "streamed");
  EXPECT_EQ(body, "xafter the head");
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->status, 201);
}

// The idle bound is on the peer's silence: a slow answer longer than it in total passes, and so does a sink
// that waits longer than it; a peer silent past it fails the exchange with AnswerIdle.
TEST(ClientStream, IdleBoundNotTotal) {
  Server srv;
  srv.pieces = 12;
  srv.gap = 100ms;
  TestServer ts(srv.engine);
  ClientSettings settings;
  settings.timeout = 300ms;  // the client's total bound does not apply to a stream
  Client client(settings);
  std::string body;
  auto collect = [&](std::string_view b) {
    body += b;
    return platform::Status{};
  };
  auto slow = client.stream(Ctx(), {.url = ts.url("/slow")}, {.on_block = collect, .idle = 1000ms});
  ASSERT_TRUE(slow) << slow.error().what();
  EXPECT_EQ(body.size(), std::string("piece 0;").size() * 10 + std::string("piece 10;").size() * 2);

  int blocks = 0;
  auto waiting = client.stream(Ctx(), {.url = ts.url("/slow")},
                               {.on_block =
                                    [&](std::string_view) {
                                      if (blocks++ == 0) std::this_thread::sleep_for(1500ms);  // holds the transfer
                                      return platform::Status{};
                                    },
                                .idle = 1000ms});
  ASSERT_TRUE(waiting) << waiting.error().what();

  auto stalled = client.stream(Ctx(), {.url = ts.url("/stall")}, {.on_block = collect, .idle = 300ms});
  srv.release = true;
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find<AnswerIdle>(), nullptr) << stalled.error().what();
}

// An error from the sink ends the exchange with that error.
TEST(ClientStream, SinkErrorEndsTheExchange) {
  Server srv;
  TestServer ts(srv.engine);
  Client client;
  auto r = client.stream(Ctx(), {.url = ts.url("/slow")},
                         {.on_block = [](std::string_view) { return platform::Status(platform::fail("disk full")); }});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("disk full"), std::string::npos) << r.error().what();
}

}  // namespace
}  // namespace tools::http_client
