// Starting and stopping the consumer server over and over leaves no thread and no descriptor behind.
#include <gtest/gtest.h>

#include <thread>

#include "common/backend/tools/platform/process_counts.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::unique;

// The queue and exchange names are made once and reused by each cycle. Both are auto-delete, so
// the broker drops them when their last consumer or binding goes.
TEST(Lifecycle, ConsumerServerStartedAndStopped100TimesLeavesNothingBehind) {
  const auto url = testing::broker_url();
  std::string ex = unique("kvtest.life"), q = unique("kvtest.life.q");
  ExchangeParams ep{.Name = ex, .Kind = "topic", .AutoDelete = true};
  QueueParams qp{.Name = q, .AutoDelete = true};

  // An ASSERT in this lambda returns from the lambda and not from the test, so the loop below
  // checks HasFatalFailure after each cycle.
  auto cycle = [&](int i) {
    auto bc = Dial(url, unique("kvtest-life"));
    ASSERT_TRUE(bc) << "broker not reachable at " << url << ": " << bc.error().what();
    auto conn = Connection::NewConnection(*bc, DialFuncFor(url), ::tools::logging::new_logger());
    std::atomic<int> handled{0};
    auto router = NewRouter();
    router->Group(qp, ep, {.PrefetchCount = 4}, {.ConsumerName = "life"}, {WithWorkers(2)})
        .Route("life.#", [&](DeliveryContext& dc) {
          handled++;
          dc.Ack();
        });
    auto server = Server::NewServer(conn, router, conn->log());
    // ListenAndServe holds its thread while the server runs, hence the separate thread. Shutdown
    // has to come before the join, or the join would wait for a server nobody stopped.
    std::thread serving([&] { (void)server->ListenAndServe(Ctx()); });
    ASSERT_TRUE(eventually(10s, [&] { return server->running_workers() == 2; })) << i;
    // Cycles 0, 10, 20 and so on up to 100 publish, which makes 11 of the 101. Cycle 0 is among
    // them, so the publisher's path is warmed up before the counts are taken.
    if (i % 10 == 0) {  // now and then a delivery goes through the chain too
      auto pub = Publisher::NewPublisher(conn, ep, conn->log());
      ASSERT_TRUE(pub) << pub.error().what();
      Publishing m;
      m.Body = "x";
      ASSERT_TRUE((*pub)->Publish(Ctx(), "life.k", false, false, m));
      ASSERT_TRUE(eventually(10s, [&] { return handled == 1; })) << i;
    }
    EXPECT_TRUE(server->Shutdown(Ctx().with_timeout(10s)));
    serving.join();
  };

  cycle(0);  // warms up what lives for the whole process (the logger, the timer service)
  const auto threads = tools::platform::steady_thread_count();
  const auto fds = tools::platform::fd_count();
  for (int i = 1; i <= 100; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  // Fewer threads than at the start are accepted, while the descriptor count has to match exactly.
  EXPECT_LE(tools::platform::settle_threads(threads), threads);
  EXPECT_EQ(tools::platform::fd_count(), fds);
}

}  // namespace
}  // namespace tools::rabbitmq
