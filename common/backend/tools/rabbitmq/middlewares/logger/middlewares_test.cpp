// Both middlewares on a real consumer (loopback broker): the trace crosses the broker, the log line
// tells whether the chain acknowledged the delivery.
#include <gtest/gtest.h>

#include <future>

#include "common/backend/tools/rabbitmq/middlewares/logger/logger.hpp"
#include "common/backend/tools/rabbitmq/middlewares/otel/otel.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"

namespace tools::rabbitmq::middlewares {
namespace {

using namespace std::chrono_literals;
using tools::logging::SpanContext;

// W3C with a count of its uses, so the test sees that the propagators handed in are the ones at work.
struct CountingPropagator : W3CPropagator {
  // Runs on the publishing thread, while Extract runs on a server worker. The counters are
  // therefore atomic, and mutable because both overrides are const.
  void Inject(const Ctx& ctx, tools::tracing::TextMapCarrier& carrier) const override {
    ++injected;
    W3CPropagator::Inject(ctx, carrier);
  }
  Ctx Extract(const Ctx& ctx, const tools::tracing::TextMapCarrier& carrier) const override {
    ++extracted;
    return W3CPropagator::Extract(ctx, carrier);
  }
  mutable std::atomic<int> injected{0}, extracted{0};
};

// Collects the log lines in memory. The worker appends while the test polls size(), so both take
// the mutex.
struct Lines : tools::logging::LineLogger {
  std::mutex m;
  std::vector<std::string> v;
  void InfoStr(const Ctx&, const std::string& t) override {
    std::lock_guard l(m);
    v.push_back(t);
  }
  void ErrorStr(const Ctx& c, const std::string& t) override { InfoStr(c, t); }
  size_t size() {
    std::lock_guard l(m);
    return v.size();
  }
};

TEST(Middlewares, TraceCrossesTheBrokerAndTheLineTellsTheSettlement) {
  auto url = testing::broker_url();
  auto bc = Dial(url, testing::unique("kvtest-mw"));
  ASSERT_TRUE(bc) << "broker not reachable at " << url << ": " << bc.error().what();
  auto conn = Connection::NewConnection(*bc, DialFuncFor(url), ::tools::logging::new_logger());
  std::string ex = testing::unique("kvtest.ex"), q = testing::unique("kvtest.q");
  ExchangeParams ep{.Name = ex};
  QueueParams qp{.Name = q, .AutoDelete = true};

  auto lines = std::make_shared<Lines>();
  // Each side gets its own propagator, so the counts at the end show which side called which
  // method.
  auto sending = std::make_shared<CountingPropagator>(), receiving = std::make_shared<CountingPropagator>();
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;  // routing key, trace id in the handler
  std::vector<otel::Span> spans;
  auto router = NewRouter();
  // Both keys used here, n.acked and n.left, match "*.*" as well as their own route. The
  // expectations below rely on the span and log handlers running around the handler of the exact
  // route.
  router->Group(qp, ep, {.PrefetchCount = 10}, {.ConsumerName = "mw-test"})
      .Route("*.*",
             otel::Middleware("svc", {.propagator = receiving,
                                      .on_end =
                                          [&](const otel::Span& s) {
                                            // The handlers below lock the same mutex, but they
                                            // have returned by the time the span ends, so the
                                            // worker never locks it twice.
                                            std::lock_guard l(m);
                                            spans.push_back(s);
                                          }}),
             logger::Middleware(lines))
      .Route("n.acked",
             [&](DeliveryContext& dc) {
               std::lock_guard l(m);
               seen.emplace_back(dc.delivery.RoutingKey, tools::logging::trace_id_of(dc.Context));
               dc.Ack();
             })
      .Route("n.left", [&](DeliveryContext& dc) {
        std::lock_guard l(m);
        seen.emplace_back(dc.delivery.RoutingKey, tools::logging::trace_id_of(dc.Context));
      });
  auto server = Server::NewServer(conn, router, conn->log());
  auto done = std::async(std::launch::async, [&] { return server->ListenAndServe(Ctx()); });
  // Waits for the consumer before publishing: with mandatory false, the broker silently drops a
  // message that no bound queue takes.
  ASSERT_TRUE(testing::eventually(5s, [&] { return server->running_workers() == 1; }));

  auto pub = Publisher::NewPublisher(conn, ep, conn->log(), {WithPublishTrace(sending), WithPublishConfirms()});
  ASSERT_TRUE(pub);
  SpanContext caller = SpanContext::child_of(nullptr);
  Publishing msg;
  msg.Body = "{}";
  // The caller's span travels in the context, and the publisher turns it into headers on its own
  // copy of the message.
  ASSERT_TRUE((*pub)->Publish(Ctx().with_value(std::make_shared<SpanContext>(caller)), "n.acked", false, false, msg));
  Publishing odd;
  // HeadersCarrier::Get returns an empty text for the number 12, so the consumer finds no parent
  // and starts a trace of its own.
  odd.Headers = {{"traceparent", 12}};  // not a text: treated as absent
  ASSERT_TRUE((*pub)->Publish(Ctx(), "n.left", false, false, odd));
  ASSERT_TRUE(testing::eventually(5s, [&] { return lines->size() == 2; }));

  std::lock_guard l(m);
  ASSERT_EQ(seen.size(), 2u);
  // The caller's trace id reached the handler although only the message headers link the two
  // sides.
  EXPECT_EQ(seen[0].second, caller.trace_id_hex());
  EXPECT_NE(seen[1].second, caller.trace_id_hex());
  EXPECT_NE(seen[1].second, std::string(32, '0'));  // a new trace
  // The exchange name is unique to this run, so the expected lines are put together from it.
  EXPECT_EQ(lines->v, (std::vector<std::string>{"{" + ex + " n.acked true}", "{" + ex + " n.left false}"}));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "n.acked");
  EXPECT_EQ(spans[0].attributes.at("service.name"), "svc");
  EXPECT_EQ(spans[0].attributes.at("messaging.rabbitmq.routing_key"), "n.acked");
  ASSERT_TRUE(spans[0].parent);
  // The consumer's span hangs directly under the span the caller published with, not merely in the
  // same trace.
  EXPECT_EQ(spans[0].parent->span_id_hex(), caller.span_id_hex());
  EXPECT_FALSE(spans[1].parent);
  // Inject is called for both messages, including the second, whose context carries no span.
  EXPECT_EQ(sending->injected.load(), 2);
  EXPECT_EQ(receiving->extracted.load(), 2);
  // Neither side used the other's propagator: the publisher only injects and the consumer only
  // extracts.
  EXPECT_EQ(sending->extracted.load() + receiving->injected.load(), 0);
  EXPECT_EQ(logger::DefaultFormatter({"notifications", "notifications.dataset_loaded", true}),
            "{notifications notifications.dataset_loaded true}");
  (void)server->Shutdown(Ctx().with_timeout(5s));
  done.wait();
}

}  // namespace
}  // namespace tools::rabbitmq::middlewares
