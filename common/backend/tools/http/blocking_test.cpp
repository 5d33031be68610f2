// Handlers (the default a service uses) may block on a database: while several wait on PostgreSQL, or
// hold every thread an I/O context has, other connections are answered at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/eventually.hpp"

namespace tools::http {
namespace {

TEST(Blocking, DatabaseWaitsDoNotStallOtherConnections) {
  tools::testing::PgDatabase pg;
  db::PoolOptions po;
  po.max_open = 8;
  auto pool = pg.pool(po);
  Engine e;
  std::atomic<int> sleeping{0};
  e.GET("/slow", [&](Context& c) {
    ++sleeping;
    auto conn = pool->acquire(c.ctx());
    if (!conn) return c.text(500, conn.error().what());
    auto r = conn->operator->()->query(::tools::testing::test_ctx(), "SELECT pg_sleep(2)");
    c.text(r ? 200 : 500, r ? "slept" : r.error().what());
  });
  e.GET("/fast", [](Context& c) { c.text(200, "fast"); });
  Server server(e, ServerSettings{});  // the defaults: loopback, an ephemeral port, the handler pool
  ASSERT_TRUE(server.start());
  auto url = [&](std::string_view p) { return fmt::format("http://127.0.0.1:{}{}", server.port(), p); };
  auto client = testing::no_redirect_client();

  std::vector<std::future<int>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      auto r = client.get(platform::Ctx(), url("/slow"));
      return r ? r->status : -1;
    }));
  }
  while (sleeping.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto r = client.get(platform::Ctx(), url("/fast"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "fast requests waited for the slow ones";
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)));
}

// A gate the held handlers wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void wait() {
    ++waiting;
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
  void until_waiting(int n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting.load() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(waiting.load(), n);
  }
};

using ::tools::testing::eventually;

struct HeldServer {
  explicit HeldServer(ServerSettings s) {
    e.GET("/hold", [this](Context& c) {
      gate.wait();
      c.text(200, "held");
    });
    e.GET("/fast", [](Context& c) { c.text(200, "fast"); });
    s.io_threads = 1;  // every connection shares the one context
    s.blocking_after = std::chrono::microseconds(200);
    server = std::make_unique<testing::TestServer>(e, s);
  }
  std::future<int> get(std::string_view path) {
    return std::async(std::launch::async, [this, url = server->url(path)] {
      auto r = client.get(platform::Ctx(), url);
      return r ? r->status : -1;
    });
  }
  Gate gate;
  Engine e;
  http_client::Client client = testing::no_redirect_client();
  std::unique_ptr<testing::TestServer> server;
};

class BlockingModes : public ::testing::TestWithParam<ServerSettings::HandlerMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, BlockingModes,
                         ::testing::Values(ServerSettings::HandlerMode::compensated,
                                           ServerSettings::HandlerMode::pool));

// Three handlers hold the only I/O thread's requests: its other connections are still answered, and
// under compensation the spare threads that served them go back to the executor once the handlers return.
TEST_P(BlockingModes, HeldHandlersDoNotStallTheirIoThread) {
  ServerSettings s;
  s.handler_mode = GetParam();
  s.handler_threads = 8;
  HeldServer hs(s);
  std::vector<std::future<int>> held;
  for (int i = 0; i < 3; ++i) held.push_back(hs.get("/hold"));
  hs.gate.until_waiting(3);
  for (int i = 0; i < 20; ++i) {
    auto f = hs.get("/fast");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "a fast request waited for the held ones";
    EXPECT_EQ(f.get(), 200);
  }
  auto& server = hs.server->server;
  if (GetParam() == ServerSettings::HandlerMode::compensated) {
    auto st = server.handler_stats();
    EXPECT_GE(st.spares, 3u) << "one spare for each thread held, and one to serve";
    EXPECT_LE(st.spares, 8u);
    EXPECT_GE(st.lent, 3u);
  } else {
    EXPECT_EQ(server.handler_stats().lent, 0u);
  }
  hs.gate.release();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
  EXPECT_TRUE(eventually([&] { return server.handler_stats().spares == 0; })) << server.handler_stats().spares;
  EXPECT_EQ(hs.get("/fast").get(), 200);
}

// The spares are bounded by handler_threads: with the I/O thread and both spares held, the next request
// waits (and the refusal is counted) until a handler returns.
TEST(Blocking, SparesStayWithinTheirBound) {
  ServerSettings s;
  s.handler_threads = 2;
  HeldServer hs(s);
  std::vector<std::future<int>> held;
  for (int i = 0; i < 3; ++i) held.push_back(hs.get("/hold"));
  hs.gate.until_waiting(3);
  auto fast = hs.get("/fast");
  EXPECT_EQ(fast.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto& server = hs.server->server;
  EXPECT_EQ(server.handler_stats().spares, 2u);
  EXPECT_GT(server.handler_stats().refused, 0u);
  hs.gate.release();
  EXPECT_EQ(fast.get(), 200);
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
}

}  // namespace
}  // namespace tools::http
