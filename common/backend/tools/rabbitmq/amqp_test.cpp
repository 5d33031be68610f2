// Integration tests against the loopback broker started by scripts/servers.sh (a missing broker fails).
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::unique;

// A logger whose lines a test reads.
struct CapturedLog {
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  std::shared_ptr<tools::logging::MemoryWriter> out = std::make_shared<tools::logging::MemoryWriter>();
  CapturedLog() { log->set_output(out); }
  bool has(const std::string& text) const { return out->text().find(text) != std::string::npos; }
};

std::shared_ptr<Connection> connect(const std::string& name) {
  auto url = testing::broker_url();
  auto bc = Dial(url, name);
  if (!bc) ADD_FAILURE() << "broker not reachable at " << url << ": " << bc.error().what();
  return bc ? Connection::NewConnection(*bc, DialFuncFor(url, name), ::tools::logging::new_logger()) : nullptr;
}

// Runs ListenAndServe in a task of its own; stop() shuts the server down and collects the result.
struct Serving {
  std::shared_ptr<Server> server;
  std::future<Status> done;
  Serving(std::shared_ptr<Connection> c, std::shared_ptr<Router> r)
      : server(Server::NewServer(c, r, ::tools::logging::new_logger())) {
    done = std::async(std::launch::async, [s = server] { return s->ListenAndServe(Ctx()); });
  }
  // A test that failed before stop() must not hang here waiting for the server.
  ~Serving() {
    if (done.valid()) (void)stop(1s);
  }
  Status stop(std::chrono::milliseconds limit = 5s) {
    auto sd = server->Shutdown(Ctx().with_timeout(limit));
    if (done.wait_for(10s) != std::future_status::ready) return tools::platform::fail("ListenAndServe did not end");
    auto r = done.get();
    if (!sd) return sd;
    return r;
  }
};

// Deletes the named queues and exchanges on a fresh link when the test ends.
struct Cleanup {
  std::vector<std::string> queues, exchanges;
  ~Cleanup() {
    auto bc = Dial(testing::broker_url());
    if (!bc) return;
    for (auto& q : queues)
      if (auto ch = (*bc)->channel()) (void)(*ch)->queue_delete(q);
    for (auto& e : exchanges)
      if (auto ch = (*bc)->channel()) (void)(*ch)->exchange_delete(e);
  }
};

struct Seen {
  std::mutex m;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard l(m);
    items.push_back(std::move(s));
  }
  size_t size() {
    std::lock_guard l(m);
    return items.size();
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return items;
  }
};

Publishing text(std::string body, uint8_t mode = 0) {
  Publishing p;
  p.Body = std::move(body);
  p.DeliveryMode = mode;
  return p;
}

TEST(Amqp, ServerRoutesStarAndHashAndRejectsUnmatchedDeliveries) {
  auto conn = connect(unique("kvtest-route"));
  ASSERT_TRUE(conn);
  std::string ex = unique("kvtest.ex"), q = unique("kvtest.q");
  Cleanup clean{{q}, {ex}};
  ExchangeParams ep{.Name = ex, .Kind = "topic"};
  QueueParams qp{.Name = q};
  // The publisher binds the queue with a key the consumer group does not handle.
  auto pub =
      Publisher::NewPublisher(conn, ep, conn->log(), {WithQueueDeclaration(qp, "other.#"), WithPublishConfirms()});
  ASSERT_TRUE(pub) << pub.error().what();

  Seen seen;
  auto router = NewRouter();
  router->Group(qp, ep, {.PrefetchCount = 1}, {.ConsumerName = "route-test"})
      .Route("t.*.x",
             [&](DeliveryContext& dc) {
               seen.add("star:" + dc.delivery.RoutingKey);
               dc.Ack();
             })
      .Route("t.#", [&](DeliveryContext& dc) {
        seen.add("hash:" + dc.delivery.RoutingKey);
        dc.Ack();
      });
  Serving serving(conn, router);
  ASSERT_TRUE(eventually(5s, [&] { return serving.server->running_workers() == 1; }));

  // With a prefetch of one, the later keys arrive only if the unmatched first one was settled.
  for (std::string key : {"other.key", "t.1.x", "t.2.y", "t", "t.a.b.c"})
    ASSERT_TRUE((*pub)->Publish(Ctx(), key, false, false, text(key))) << key;
  ASSERT_TRUE(eventually(5s, [&] { return seen.size() >= 5; }));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"hash:t.1.x", "star:t.1.x", "hash:t.2.y", "hash:t", "hash:t.a.b.c"}));
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  auto info = (*ch)->queue_inspect(q);
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Messages, 0u);
  EXPECT_TRUE(serving.stop());
}

TEST(Amqp, PrefetchBoundsUnsettledDeliveries) {
  auto conn = connect(unique("kvtest-prefetch"));
  ASSERT_TRUE(conn);
  std::string ex = unique("kvtest.ex"), q = unique("kvtest.q");
  Cleanup clean{{q}, {ex}};
  ExchangeParams ep{.Name = ex};
  QueueParams qp{.Name = q};
  std::atomic<int> handled{0};
  auto router = NewRouter();
  router->Group(qp, ep, {.PrefetchCount = 2}, {.ConsumerName = "prefetch-test"}).Route("p.#", [&](DeliveryContext&) {
    handled++;
  });  // never settles
  Serving serving(conn, router);
  ASSERT_TRUE(eventually(5s, [&] { return serving.server->running_workers() == 1; }));
  auto pub = Publisher::NewPublisher(conn, ep, conn->log(), {WithPublishConfirms()});
  ASSERT_TRUE(pub);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*pub)->Publish(Ctx(), "p.k", false, false, text(std::to_string(i))));
  ASSERT_TRUE(eventually(5s, [&] { return handled.load() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handled.load(), 2);
  EXPECT_TRUE(serving.stop());
}

TEST(Amqp, DurableQueueWithMaxLengthKeepsTheNewestPersistentMessages) {
  auto conn = connect(unique("kvtest-durable"));
  ASSERT_TRUE(conn);
  std::string ex = unique("kvtest.ex"), q = unique("kvtest.q");
  Cleanup clean{{q}, {ex}};
  ExchangeParams ep{.Name = ex, .Durable = true};
  QueueParams qp{.Name = q, .Durable = true, .Args = {{"x-max-length", 3}}};
  auto pub = Publisher::NewPublisher(conn, ep, conn->log(), {WithQueueDeclaration(qp, "d.*"), WithPublishConfirms()});
  ASSERT_TRUE(pub) << pub.error().what();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE((*pub)->Publish(Ctx(), "d.k", false, false, text(std::to_string(i), Persistent)));
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  auto info = (*ch)->queue_inspect(q);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Messages, 3u);

  // A declaration with other arguments is refused by the broker (and closes that channel only).
  QueueParams other = qp;
  other.Args = {{"x-max-length", 4}};
  auto bad = (*ch)->queue_declare(other);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("PRECONDITION_FAILED"), std::string::npos) << bad.error().what();
  EXPECT_TRUE((*ch)->is_closed());

  Seen seen;
  auto router = NewRouter();
  router->Group(qp, ep, {.PrefetchCount = 10}, {.ConsumerName = "durable-test"}).Route("d.*", [&](DeliveryContext& dc) {
    seen.add(dc.delivery.Body + "/" + std::to_string(dc.delivery.DeliveryMode));
    dc.Ack();
  });
  Serving serving(conn, router);
  ASSERT_TRUE(eventually(5s, [&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"2/2", "3/2", "4/2"}));
  EXPECT_TRUE(serving.stop());
}

TEST(Amqp, AckAndNackSettleOnceAndRequeueRedelivers) {
  auto conn = connect(unique("kvtest-acks"));
  ASSERT_TRUE(conn);
  std::string ex = unique("kvtest.ex"), q = unique("kvtest.q");
  Cleanup clean{{q}, {ex}};
  ExchangeParams ep{.Name = ex};
  QueueParams qp{.Name = q};
  Seen seen;
  std::atomic<int> later_handler{0};
  auto router = NewRouter();
  router->Group(qp, ep, {.PrefetchCount = 10}, {.ConsumerName = "ack-test"})
      .Route(
          "a.*",
          [&](DeliveryContext& dc) {
            const auto& d = dc.delivery;
            if (d.Body == "requeue" && !d.Redelivered) {
              seen.add(fmt::format("nack-requeue:{}", dc.Nack(true, Error("try again"))));
              seen.add(fmt::format("ack-after-nack:{}", dc.Ack()));
            } else if (d.Body == "requeue") {
              bool first = dc.Ack();
              seen.add(fmt::format("redelivered-ack:{}:{}", first, dc.Ack()));
              seen.add(fmt::format("nack-after-ack:{}", dc.Nack(false, Error("late"))));
            } else {
              bool first = dc.Nack(false, Error("bad"));
              seen.add(fmt::format("drop:{}:{}", first, dc.Nack(false, Error("again"))));
            }
          },
          [&](DeliveryContext& dc) {
            later_handler++;
            dc.Ack();
          });
  Serving serving(conn, router);
  ASSERT_TRUE(eventually(5s, [&] { return serving.server->running_workers() == 1; }));
  auto pub = Publisher::NewPublisher(conn, ep, conn->log(), {WithPublishConfirms()});
  ASSERT_TRUE(pub);
  ASSERT_TRUE((*pub)->Publish(Ctx(), "a.b", false, false, text("requeue")));
  ASSERT_TRUE(eventually(5s, [&] { return seen.size() >= 4; }));
  ASSERT_TRUE((*pub)->Publish(Ctx(), "a.b", false, false, text("drop")));
  ASSERT_TRUE(eventually(5s, [&] { return seen.size() >= 5; }));
  EXPECT_EQ(seen.get(),
            (std::vector<std::string>{"nack-requeue:true", "ack-after-nack:false", "redelivered-ack:true:true",
                                      "nack-after-ack:false", "drop:true:false"}));
  // The second handler ran only for the delivery that was not rejected.
  EXPECT_EQ(later_handler.load(), 1);
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  EXPECT_EQ((*ch)->queue_inspect(q)->Messages, 0u);
  EXPECT_TRUE(serving.stop());
}

// The broker drops both services' links in the middle of a publish loop: the connections dial again
// with the back-off, the publisher and the consumer server declare again and go on, and every message
// whose publish succeeded (confirmed by the broker) reaches the consumer.
TEST(Amqp, ForcedCloseDuringPublishLoopLosesNoConfirmedMessage) {
  std::string pname = unique("kvtest-reconnect-pub"), cname = unique("kvtest-reconnect-sub");
  auto pconn = connect(pname);
  auto cconn = connect(cname);
  ASSERT_TRUE(pconn && cconn);
  std::string ex = unique("kvtest.ex"), q = unique("kvtest.q");
  Cleanup clean{{q}, {ex}};
  ExchangeParams ep{.Name = ex};
  QueueParams qp{.Name = q};  // neither exclusive nor auto-deleted: it outlives the links

  std::mutex m;
  std::set<int> received;
  auto router = NewRouter();
  router->Group(qp, ep, {.PrefetchCount = 50}, {.ConsumerName = "reconnect-test"})
      .Route("r.#", [&](DeliveryContext& dc) {
        {
          std::lock_guard l(m);
          received.insert(std::stoi(dc.delivery.Body));
        }
        dc.Ack();
      });
  Serving serving(cconn, router);
  auto pub = Publisher::NewPublisher(pconn, ep, pconn->log(),
                                     {WithQueueDeclaration(qp, "r.#"), WithRetryPublish(), WithPublishConfirms()});
  ASSERT_TRUE(pub) << pub.error().what();

  ::testing::internal::CaptureStderr();
  std::atomic<bool> stop{false};
  std::atomic<int> confirmed{0};
  std::vector<int> ok_ids;
  auto loop = std::async(std::launch::async, [&] {
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      auto s = (*pub)->Publish(Ctx().with_timeout(60s), "r.x", false, false, text(std::to_string(i)));
      if (s) {
        ok_ids.push_back(i);
        confirmed++;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(eventually(10s, [&] { return confirmed.load() >= 100; }));
  auto notice = std::make_shared<NoticeReceiver>();
  pconn->NotifyClose(notice);
  pconn->NotifyReconnect(notice);
  int closed = testing::force_close(pname) + testing::force_close(cname);
  EXPECT_EQ(closed, 2);
  int at_close = confirmed.load();
  // Both links come back (first back-off wait: 1 s) and publishing goes on.
  EXPECT_TRUE(
      eventually(30s, [&] { return pconn->IsAlive() && cconn->IsAlive() && confirmed.load() > at_close + 100; }));
  stop = true;
  loop.wait();
  auto n = notice->wait_for(1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, NoticeKind::Reconnect);
  EXPECT_FALSE(n->err);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Retrying in 1s"), std::string::npos);

  std::set<int> want(ok_ids.begin(), ok_ids.end());
  EXPECT_TRUE(eventually(20s,
                         [&] {
                           std::lock_guard l(m);
                           return std::includes(received.begin(), received.end(), want.begin(), want.end());
                         }))
      << "confirmed " << want.size() << ", received " << received.size();
  EXPECT_FALSE((*pub)->Broken());
  EXPECT_FALSE((*pub)->ConnClosed());
  EXPECT_TRUE(serving.stop());
}

TEST(Amqp, CloseSendsOneNoticeAndPublishAfterCloseFailsAtOnce) {
  auto conn = connect(unique("kvtest-close"));
  ASSERT_TRUE(conn);
  std::string ex = unique("kvtest.ex");
  Cleanup clean{{}, {ex}};
  auto pub = Publisher::NewPublisher(conn, {.Name = ex}, conn->log(), {WithRetryPublish()});
  ASSERT_TRUE(pub);
  ASSERT_TRUE((*pub)->Publish(Ctx(), "k", false, false, text("x")));

  auto both = std::make_shared<NoticeReceiver>();
  conn->NotifyClose(both);
  conn->NotifyReconnect(both);
  auto close_only = conn->NotifyClose(std::make_shared<NoticeReceiver>());
  conn->Close();
  conn->Close();
  for (auto& rx : {both, close_only}) {
    auto n = rx->wait_for(5s);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, NoticeKind::Close);
    EXPECT_FALSE(n->err);
  }
  EXPECT_FALSE(conn->IsAlive());
  ASSERT_TRUE(eventually(5s, [&] { return (*pub)->ConnClosed(); }));
  auto t0 = std::chrono::steady_clock::now();
  auto s = (*pub)->Publish(Ctx(), "k", false, false, text("y"));
  EXPECT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // no back-off wait
  for (int i = 0; i < 10; ++i) (void)(*pub)->Publish(Ctx(), "k", false, false, text("y"));
  EXPECT_TRUE((*pub)->Broken());  // 11 failed attempts in a row
}

TEST(Amqp, RetriedPublishEndsWithTheCallersContext) {
  std::string name = unique("kvtest-deadline");
  auto url = testing::broker_url();
  auto bc = Dial(url, name);
  ASSERT_TRUE(bc) << bc.error().what();
  // After the forced close every dial fails: the broker stays "away". The connection's and the publisher's
  // lines go to the log each was given.
  CapturedLog conn_log, pub_log;
  auto conn = Connection::NewConnection(
      *bc, [] { return Dial("amqp://guest:guest@127.0.0.1:1/"); }, conn_log.log);
  std::string ex = unique("kvtest.ex");
  Cleanup clean{{}, {ex}};
  auto pub = Publisher::NewPublisher(conn, {.Name = ex}, pub_log.log, {WithRetryPublish()});
  ASSERT_TRUE(pub);
  ASSERT_EQ(testing::force_close(name), 1);
  ASSERT_TRUE(eventually(10s, [&] { return !conn->IsAlive(); }));
  auto s = (*pub)->Publish(Ctx().with_timeout(2500ms), "k", false, false, text("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "RabbitMQPublisher Publish BackoffRetry failed: context deadline exceeded");
  EXPECT_GE((*pub)->ConsecutiveErrors(), 2u);
  EXPECT_TRUE(pub_log.has("RabbitMQPublisher Publish failed")) << pub_log.out->text();
  EXPECT_TRUE(eventually(5s, [&] { return conn_log.has("RabbitMQServer ListenAndServe NotifyClose"); }))
      << conn_log.out->text();
  EXPECT_FALSE(conn_log.has("RabbitMQPublisher")) << conn_log.out->text();
}

TEST(Amqp, ShutdownWithABusyHandlerIsInterruptedAndStillCloses) {
  auto conn = connect(unique("kvtest-shutdown"));
  ASSERT_TRUE(conn);
  std::string ex = unique("kvtest.ex"), q = unique("kvtest.q");
  Cleanup clean{{q}, {ex}};
  ExchangeParams ep{.Name = ex};
  QueueParams qp{.Name = q};
  std::atomic<bool> started{false};
  auto router = NewRouter();
  router->Group(qp, ep, {.PrefetchCount = 1}, {.ConsumerName = "shutdown-test"}).Route("s", [&](DeliveryContext& dc) {
    started = true;
    std::this_thread::sleep_for(1500ms);
    dc.Ack();
  });
  CapturedLog server_log;
  auto server = Server::NewServer(conn, router, server_log.log);
  auto done = std::async(std::launch::async, [&] { return server->ListenAndServe(Ctx()); });
  ASSERT_TRUE(eventually(5s, [&] { return server->running_workers() == 1; }));
  EXPECT_TRUE(server_log.has("RabbitMQServer ListenAndServe started listening")) << server_log.out->text();
  auto pub = Publisher::NewPublisher(conn, ep, conn->log());
  ASSERT_TRUE(pub);
  ASSERT_TRUE((*pub)->Publish(Ctx(), "s", false, false, text("x")));
  ASSERT_TRUE(eventually(5s, [&] { return started.load(); }));
  auto s = server->Shutdown(Ctx().with_timeout(200ms));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "shutdown interrupted");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(conn->IsAlive());
}

}  // namespace
}  // namespace tools::rabbitmq
