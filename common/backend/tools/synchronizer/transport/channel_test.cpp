// The replication channel on the shared broker: publishing, single fetches, settlement, purges, and the
// way a start-up failure ends the process.
#include "common/backend/tools/synchronizer/transport/channel.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace {

namespace rmq = tools::rabbitmq;
namespace transport = tools::synchronizer::transport;
namespace testing_ = tools::testing;
using namespace std::chrono_literals;

struct TransportChannel : ::testing::Test {
  std::shared_ptr<rmq::Connection> conn = [] {
    auto bc = rmq::Dial(testing_::amqp_url(), testing_::unique_name("transport"));
    if (!bc) testing_::server_unavailable("RabbitMQ", "rabbit", testing_::rabbit_port(), bc.error().what());
    return rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(testing_::amqp_url()), ::tools::logging::new_logger());
  }();
  std::string exchange = testing_::unique_name("transport-x");
  std::string queue = testing_::unique_name("transport-q");

  std::vector<std::string> exchanges, queues;  // what the test declared, deleted at its end

  ~TransportChannel() override {
    if (auto ch = conn->NewChannel()) {
      for (const auto& q : queues) (void)(*ch)->queue_delete(q);
      for (const auto& x : exchanges) (void)(*ch)->exchange_delete(x);
      (void)(*ch)->close();
    }
    conn->Close();
  }

  std::unique_ptr<transport::Channel> open(const std::vector<std::string>& keys, bool durable = false,
                                           bool auto_ack = false, const std::string& reply_to = "",
                                           std::optional<std::string> queue_name = std::nullopt) {
    const std::string& q = queue_name ? *queue_name : queue;
    exchanges.push_back(exchange);
    queues.push_back(q);
    auto ch = transport::NewChannel(conn, exchange, q, reply_to, 0, durable, keys, auto_ack, true,
                                    std::make_shared<tools::tracing::W3CPropagator>());
    EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().what());
    return ch ? std::move(*ch) : nullptr;
  }
  // The next message of the queue; a message published a moment ago may still be on its way.
  static std::optional<rmq::Delivery> next(transport::Channel& ch) {
    std::optional<rmq::Delivery> got;
    rmq::testing::eventually(10s, [&] {
      auto r = ch.GetMessage();
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().what());
      if (r && *r) got = std::move(**r);
      return got.has_value() || !r;
    });
    return got;
  }
};

TEST_F(TransportChannel, SendAndSendToPublishJsonWithTheChannelsProperties) {
  struct Case {
    bool durable;
    std::string reply_to;
    uint8_t mode;
  } cases[] = {{false, "", rmq::Transient}, {true, "replies.here", rmq::Persistent}};
  for (const auto& c : cases) {
    exchange = testing_::unique_name("transport-x");
    queue = testing_::unique_name("transport-q");
    auto ch = open({queue + ".first", queue + ".second"}, c.durable, false, c.reply_to);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->Send(nlohmann::json{{"Value", 1}}));
    ASSERT_TRUE(ch->SendTo(queue + ".second", nlohmann::json::array({"a", 2})));
    ASSERT_TRUE(ch->SendTo("not.bound", nlohmann::json(3)));  // routed nowhere, not an error

    auto first = next(*ch);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->RoutingKey, queue + ".first");
    EXPECT_EQ(first->Exchange, exchange);
    EXPECT_EQ(first->Body, R"({"Value":1})");
    EXPECT_EQ(first->ContentType, "application/json");
    EXPECT_EQ(first->DeliveryMode, c.mode);
    EXPECT_EQ(first->ReplyTo, c.reply_to);
    auto second = next(*ch);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->RoutingKey, queue + ".second");
    EXPECT_EQ(second->Body, R"(["a",2])");
    EXPECT_TRUE(ch->Ack(*first));
    EXPECT_TRUE(ch->Ack(*second));
    auto none = ch->GetMessage();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
    ch->Close();
  }
  // Send needs a binding key; a value that cannot be written as JSON publishes nothing.
  exchange = testing_::unique_name("transport-x");
  queue = testing_::unique_name("transport-q");
  auto bare = open({});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Send(nlohmann::json(1)));
  EXPECT_FALSE(bare->SendTo(queue, nlohmann::json(std::string("\xff"))));
}

// A single fetch leaves the channel's consumers as they were: a listener started afterwards on the same
// channel still gets every waiting message while the fetched one is unsettled.
TEST_F(TransportChannel, GetMessageFetchesOneAndLeavesTheChannelsWindowAlone) {
  auto ch = open({queue});
  ASSERT_TRUE(ch);
  auto empty = ch->GetMessage();
  ASSERT_TRUE(empty.has_value()) << empty.error().what();
  EXPECT_FALSE(*empty);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch->Send(nlohmann::json(i)));
  auto first = next(*ch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Body, "0");
  EXPECT_FALSE(first->Redelivered);

  std::mutex m;
  std::vector<std::string> seen;
  ASSERT_TRUE(ch->Listen([&](const tools::platform::Ctx&, const rmq::Delivery& d) {
    std::lock_guard l(m);
    seen.push_back(d.Body);
  }));
  EXPECT_TRUE(rmq::testing::eventually(10s, [&] {
    std::lock_guard l(m);
    return seen.size() == 2;
  }));
  std::lock_guard l(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST_F(TransportChannel, AckAndNackSettleTheDelivery) {
  auto ch = open({queue});
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->Send(nlohmann::json("m")));

  // Refused with requeue: the same message comes again, marked redelivered.
  auto d = next(*ch);
  ASSERT_TRUE(d);
  ASSERT_TRUE(ch->Nack(*d, false, true));
  auto again = next(*ch);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body, "\"m\"");
  EXPECT_TRUE(again->Redelivered);
  // Refused without requeue: gone.
  ASSERT_TRUE(ch->Nack(*again, false, false));
  auto none = ch->GetMessage();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // Acknowledged: gone, and stays gone once the channel closes.
  ASSERT_TRUE(ch->Send(nlohmann::json("n")));
  auto n = next(*ch);
  ASSERT_TRUE(n);
  ASSERT_TRUE(ch->Ack(*n));
  ch->Close();
  auto reopened = open({queue});
  ASSERT_TRUE(reopened);
  auto after = reopened->GetMessage();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(*after);
  EXPECT_FALSE(ch->Ack(*n));  // a closed channel settles nothing
}

TEST_F(TransportChannel, SettlingOnAnAutoAckChannelStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ch = open({queue}, false, true);
  ASSERT_TRUE(ch);
  rmq::Delivery d;
  EXPECT_DEATH((void)ch->Ack(d), "Auto-ack is true");
  EXPECT_DEATH((void)ch->Nack(d, false, true), "Auto-ack is true");
}

TEST_F(TransportChannel, QueueClearByNamePurgesThatQueueOnly) {
  auto ch = open({queue});
  ASSERT_TRUE(ch);
  std::string other = testing_::unique_name("transport-other");
  auto side = open({other}, false, false, "", other);
  ASSERT_TRUE(side);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ch->Send(nlohmann::json(i)));
    ASSERT_TRUE(ch->SendTo(other, nlohmann::json(i)));
  }
  ASSERT_TRUE(rmq::testing::eventually(
      10s, [&] { return ch->QueueInspect().messages == 3 && ch->QueueInspectByName(other).messages == 3; }));
  ASSERT_TRUE(ch->QueueClearByName(other));
  EXPECT_EQ(ch->QueueInspectByName(other).messages, 0u);
  EXPECT_EQ(ch->QueueInspect().messages, 3u);
  ASSERT_TRUE(ch->QueueClear());
  EXPECT_EQ(ch->QueueInspect().messages, 0u);
  // A queue that does not exist: an error, and the broker closes the channel it was asked on.
  EXPECT_FALSE(ch->QueueClearByName(testing_::unique_name("transport-missing")));
  EXPECT_FALSE(ch->QueueClear());
  side->Close();
}

// Exit writes the line through the given fatal function and ends the process at once: exit handlers
// (and with them the statics under still running threads) are left alone.
TEST(TransportExit, EndsAtOnceAfterTheFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto with_exit_handler = [](const transport::FatalFunc& fatal) {
    std::atexit([] { std::_Exit(3); });
    transport::Exit("error open rpc request listener", fatal);
  };
  EXPECT_EXIT(with_exit_handler({}), ::testing::ExitedWithCode(1), "error open rpc request listener");
  EXPECT_EXIT(with_exit_handler([](const std::string& line) { std::fprintf(stderr, "FATAL <%s>\n", line.c_str()); }),
              ::testing::ExitedWithCode(1), "FATAL <error open rpc request listener>");
}

}  // namespace
