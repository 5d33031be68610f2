// The export notifications on a RabbitMQ node of the test's own: they reach a queue bound to the exchange
// "notifications"; with the node stopped an export returns at once and its event arrives once the node
// is back.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "dashboard/backend/internal/remote/export-notifications-producer/producer.hpp"

namespace dashboard::internal::remote::export_notifications_producer {
namespace {

using namespace std::chrono_literals;
namespace rmq = ::tools::rabbitmq;
using rmq::testing::eventually;

TEST(ExportNotificationsBroker, EventsWaitOutTheBrokerAway) {
  // A node of its own can be stopped and started here without disturbing other tests.
  rmq::testing::PrivateBroker broker;
  ASSERT_TRUE(broker.start()) << "could not start a private RabbitMQ node: " << broker.output();
  auto bc = rmq::Dial(broker.url(), "kvtest-export-notifications");
  ASSERT_TRUE(bc) << bc.error().what();
  // Besides the open connection it gets a dial function, so that a new one can be made once the
  // node is back.
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(broker.url()), ::tools::logging::new_logger());

  // Guards `seen`, which the consumer's handler fills on another thread while the test reads it.
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  rmq::ExchangeParams ep{.Name = kExchange, .Kind = "topic", .Durable = true};
  // The queue and the exchange are both durable, so they survive the node's restart below.
  rmq::QueueParams qp{.Name = "kvtest.notifications", .Durable = true};
  auto router = rmq::NewRouter();
  // In a topic pattern # matches any number of words, so this one route takes both the widget and
  // the project key.
  router->Group(qp, ep, {.PrefetchCount = 10}, {.ConsumerName = "notifications"})
      .Route("notifications.#", [&](rmq::DeliveryContext& dc) {
        {
          std::lock_guard l(m);
          seen.emplace_back(dc.delivery.RoutingKey, nlohmann::json::parse(dc.delivery.Body));
        }
        dc.Ack();
      });
  auto server = rmq::Server::NewServer(conn, router, conn->log());
  // ListenAndServe blocks while it serves, hence the separate thread, which is joined at the end.
  std::thread serving([&] { (void)server->ListenAndServe(::tools::platform::Ctx()); });
  auto count = [&] {
    std::lock_guard l(m);
    return seen.size();
  };
  // An exchange discards a message that no bound queue matches, so nothing is published until the
  // consumer is running.
  ASSERT_TRUE(eventually(10s, [&] { return server->running_workers() == 1; }));

  auto producer = NewProducer(conn, conn->log(), {.retry_pause = 100ms});
  ASSERT_TRUE(producer) << producer.error().what();
  ASSERT_TRUE((*producer)->PublishWidgetExportNotification({}, 7, "exported_data/a", "a.xlsx", "W", std::nullopt));
  // Waiting for the widget event before the next publish fixes it as seen[0].
  ASSERT_TRUE(eventually(10s, [&] { return count() == 1; }));

  broker.stop();
  // Once the worker count is 0 the consumer has noticed the loss, so the next publish meets a
  // stopped node.
  ASSERT_TRUE(eventually(30s, [&] { return server->running_workers() == 0; }));
  // The export's call does not wait for the broker.
  ASSERT_TRUE((*producer)->PublishProjectExportNotification({}, 7, "exported_data/b", "b.png", "P", "L", "failed"));
  ASSERT_TRUE(broker.start()) << broker.output();
  ASSERT_TRUE(eventually(60s, [&] { return count() == 2; }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(seen[0].first, kWidgetExported);
    EXPECT_EQ(seen[1].first, kProjectExported);
    EXPECT_EQ(seen[1].second["event_level"], 2);
    EXPECT_EQ(seen[1].second["event_data"]["error"], "failed");
  }
  // This resets the shared pointer inside the result. With the last reference gone, the producer's
  // destructor joins its publishing thread before the consumer is shut down.
  producer->reset();
  // Shutdown makes ListenAndServe return; without it the join below would wait forever.
  EXPECT_TRUE(server->Shutdown(::tools::platform::Ctx().with_timeout(10s)));
  serving.join();
}

}  // namespace
}  // namespace dashboard::internal::remote::export_notifications_producer
