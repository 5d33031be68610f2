// A real broker restart (a node of the test's own, stopped and started again): the connection dials
// again, the publisher declares again and delivers what was published while the broker was away, the
// consumer server declares and consumes again on the new link.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(BrokerRestart, ConnectionPublisherAndConsumerCarryOn) {
  testing::PrivateBroker broker;
  ASSERT_TRUE(broker.start()) << "could not start a private RabbitMQ node: " << broker.output();
  auto bc = Dial(broker.url(), "kvtest-restart");
  ASSERT_TRUE(bc) << bc.error().what();
  auto conn = Connection::NewConnection(*bc, DialFuncFor(broker.url()), ::tools::logging::new_logger());

  ExchangeParams ep{.Name = "kvtest.restart", .Kind = "topic", .Durable = true};
  QueueParams qp{.Name = "kvtest.restart.q", .Durable = true};
  auto pub = Publisher::NewPublisher(conn, ep, conn->log(), {WithQueueDeclaration(qp, "r.#"), WithRetryPublish()});
  ASSERT_TRUE(pub) << pub.error().what();

  std::mutex m;
  std::vector<std::string> seen;
  auto router = NewRouter();
  router->Group(qp, ep, {.PrefetchCount = 10}, {.ConsumerName = "restart"}).Route("r.#", [&](DeliveryContext& dc) {
    {
      std::lock_guard l(m);
      seen.push_back(dc.delivery.Body);
    }
    dc.Ack();
  });
  auto server = Server::NewServer(conn, router, conn->log());
  std::thread serving([&] { (void)server->ListenAndServe(Ctx()); });
  auto count = [&] {
    std::lock_guard l(m);
    return seen.size();
  };
  auto msg = [](std::string body) {
    Publishing p;
    p.Body = std::move(body);
    p.DeliveryMode = 2;
    return p;
  };

  ASSERT_TRUE(eventually(10s, [&] { return server->running_workers() == 1; }));
  ASSERT_TRUE((*pub)->Publish(Ctx(), "r.1", false, false, msg("before")));
  ASSERT_TRUE(eventually(10s, [&] { return count() == 1; }));

  broker.stop();
  ASSERT_TRUE(eventually(30s, [&] { return server->running_workers() == 0; }));  // the old channels died
  // Published while the broker is away: the retrying publisher waits for the new link.
  std::thread away([&] { EXPECT_TRUE((*pub)->Publish(Ctx().with_timeout(90s), "r.2", false, false, msg("away"))); });
  ASSERT_TRUE(broker.start()) << broker.output();
  away.join();
  ASSERT_TRUE(eventually(30s, [&] { return server->running_workers() == 1; }));
  ASSERT_TRUE((*pub)->Publish(Ctx(), "r.3", false, false, msg("after")));
  ASSERT_TRUE(eventually(30s, [&] { return count() == 3; }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "away", "after"}));
  }
  EXPECT_TRUE(server->Shutdown(Ctx().with_timeout(10s)));
  serving.join();
}

}  // namespace
}  // namespace tools::rabbitmq
