// The upstream client on its own threads and on an HTTP server connection's executor: answers, reuse of
// pooled connections, the pool of a server's I/O context closed when that server goes, slow bodies passed on
// as they come.
#include "common/backend/tools/http-upstream/upstream.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/backend/tools/http/io_executor.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace tools::http_upstream {
namespace {

using namespace std::chrono_literals;
using tools::http::Context;

// Collects one answer; `then` runs on the exchange's executor once it is complete.
struct Collect final : UpstreamSink {
  int status = 0;
  std::string body;
  std::function<void(Collect&, tools::platform::Status)> then;
  void on_head(UpstreamHead h) override { status = h.status; }
  void on_piece(std::string piece, std::function<void(bool)> more) override {
    body += piece;
    more(true);
  }
  void on_done(tools::platform::Status st, bool) override { then(*this, std::move(st)); }
};

UpstreamRequest get(std::uint16_t port, std::string target) {
  return {.method = "GET", .host = "127.0.0.1", .port = std::to_string(port), .target = std::move(target)};
}

struct Fixture {
  static tools::http::Engine& routes(tools::http::Engine& e) {
    e.GET("/hello", [](Context& c) { c.text(200, "hi from " + std::string(c.query("n"))); });
    return e;
  }
  tools::http::Engine back;
  bool routed = (routes(back), true);
  tools::http::testing::TestServer back_server{back};
  std::uint16_t port() const { return back_server.server.port(); }
};

TEST(Upstream, OwnThreadsAnswerAndReuseTheConnection) {
  Fixture f;
  UpstreamClient up;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::string> got;
    auto sink = std::make_shared<Collect>();
    sink->then = [&](Collect& c, tools::platform::Status st) {
      got.set_value(st ? std::to_string(c.status) + " " + c.body : st.error().what());
    };
    up.send(get(f.port(), "/hello?n=" + std::to_string(i)), sink);
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "200 hi from " + std::to_string(i));
  }
  EXPECT_EQ(up.open_connections(), 1u) << "one kept-alive connection serves the calls one after another";
  EXPECT_EQ(up.idle_connections(), 1u);
}

// Exchanges run on the front server's connection and their idle connections stay in that context's pool;
// the front server going away closes them (the client outlives it, as in the gateway).
TEST(Upstream, ServerExecutorPoolIsClosedWithItsServer) {
  Fixture f;
  UpstreamClient up;
  tools::http::Engine front;
  front
      .GET("/via",
           [&](Context& c) {
             ASSERT_NE(c.executor(), nullptr);
             auto stream = std::make_shared<tools::http::ResponseStream>(c.stream());
             auto sink = std::make_shared<Collect>();
             sink->then = [stream](Collect& got, tools::platform::Status st) {
               stream->respond(st ? got.status : 502, {}, st ? got.body : st.error().what());
             };
             up.send(get(f.port(), "/hello?n=front"), sink, c.executor());
           })
      .run_inline();
  {
    tools::http::testing::TestServer fs(front);
    auto client = tools::http::testing::no_redirect_client();
    for (int i = 0; i < 3; ++i) {
      auto r = client.get(tools::platform::Ctx(), fs.url("/via"));
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hi from front");
    }
    EXPECT_GE(up.idle_connections(), 1u);
  }
  EXPECT_EQ(up.idle_connections(), 0u);
  EXPECT_EQ(up.open_connections(), 0u);
}

// A body that comes slowly is passed on as it comes: the first piece reaches the sink while the back end
// still holds the rest (a short chunk, whose line end waits in the buffer, included).
TEST(Upstream, PiecesArePassedOnAsTheyArrive) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tools::http::Engine back;
  back.GET("/events", [released](Context& c) {
    auto s = c.stream();
    s.start(200, {{"Content-Type", "text/plain"}});
    s.write("first;");
    released.wait_for(20s);
    s.write("last.");
    s.finish();
  });
  tools::http::testing::TestServer server(back);
  UpstreamClient up;
  struct Pieces final : UpstreamSink {
    std::promise<std::string> first, all;
    std::string body;
    void on_head(UpstreamHead) override {}
    void on_piece(std::string piece, std::function<void(bool)> more) override {
      if (body.empty()) first.set_value(piece);
      body += piece;
      more(true);
    }
    void on_done(tools::platform::Status st, bool) override { all.set_value(st ? body : st.error().what()); }
  };
  auto sink = std::make_shared<Pieces>();
  auto first = sink->first.get_future();
  auto all = sink->all.get_future();
  up.send(get(server.server.port(), "/events"), sink);
  bool early = first.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(early) << "the first piece waited for the rest of the body";
  EXPECT_EQ(first.get(), "first;");
  ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(all.get(), "first;last.");
}

}  // namespace
}  // namespace tools::http_upstream
