// Handlers on the pool (the default a service uses) may block on a database: while several wait on
// PostgreSQL, other connections are answered at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/databases.hpp"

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
    auto r = conn->operator->()->query("SELECT pg_sleep(2)");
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

}  // namespace
}  // namespace tools::http
