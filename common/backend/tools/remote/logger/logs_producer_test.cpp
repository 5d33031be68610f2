// Against the loopback broker: what the two hooks put on the logs exchange.
#include "common/backend/tools/remote/logger/logs_producer.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "common/backend/tools/logging/system-logger/system_logger.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"

namespace tools::remote::logger {
namespace {

using namespace std::chrono_literals;
namespace rmq = tools::rabbitmq;
using tools::logging::all_levels;
using tools::logging::MemoryWriter;
using tools::logging::WriterHook;

TEST(LogsProducer, NamesAndParameters) {
  EXPECT_EQ(SystemRoutingKey("manager"), "logkeeper.manager.system");
  EXPECT_EQ(UsersRoutingKey("manager"), "logkeeper.manager.users");
  EXPECT_EQ(SystemRoutingKey("dashboards"), "logkeeper.dashboards.system");
  auto ex = LogsExchangeParams();
  EXPECT_EQ(ex.Name, "logkeeper");
  EXPECT_EQ(ex.Kind, "topic");
  EXPECT_TRUE(ex.Durable);
  EXPECT_FALSE(ex.AutoDelete || ex.Internal || ex.NoWait);
  auto q = LogsQueueParams();
  EXPECT_EQ(q.Name, "logkeeper.service.logs");
  EXPECT_TRUE(q.Durable);
  EXPECT_FALSE(q.AutoDelete || q.Exclusive || q.NoWait);
  EXPECT_EQ(q.Args, nlohmann::json({{"x-max-length", 100000}}));
  EXPECT_STREQ(kLogsBindingKey, "logkeeper.*.*");
}

// The logs exchange has fixed names, so these run on a broker of their own (the shared one may hold an
// older declaration of them); that broker is also restarted.
class LogsOnOwnBroker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new rmq::testing::PrivateBroker();
    ASSERT_TRUE(broker_->start()) << "could not start a private RabbitMQ node: " << broker_->output();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  static rmq::testing::PrivateBroker* broker_;
};
rmq::testing::PrivateBroker* LogsOnOwnBroker::broker_ = nullptr;

TEST_F(LogsOnOwnBroker, SystemAndAuditRecordsOnTheLogsExchange) {
  auto url = broker_->url();
  auto bc = rmq::Dial(url, "kvtest-logs");
  ASSERT_TRUE(bc) << "broker not reachable at " << url << ": " << bc.error().what();
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
  auto pub = NewLogsPublisher(conn);
  ASSERT_TRUE(pub) << pub.error().what();

  // A private queue on the same exchange, bound to this test's own service word only.
  std::string word = "kvtest" + std::to_string(::getpid());
  std::string q = rmq::testing::unique("kvtest.logs");
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->queue_declare({.Name = q, .AutoDelete = true}));
  ASSERT_TRUE((*ch)->queue_bind(q, "logkeeper." + word + ".*", kLogsExchange));
  auto stream = (*ch)->consume(q, "", true, false, false);
  ASSERT_TRUE(stream);

  auto file = std::make_shared<MemoryWriter>();
  auto hook = std::make_shared<RabbitmqHook>(*pub, word, "logs RabbitmqHook Fire Publish failed");
  auto sys = tools::logging::system_logger::NewSystemLogger(word, 9, "1.0.0",
                                                            {std::make_shared<WriterHook>(file, all_levels()), hook});
  auto audit =
      tools::logging::user_logger::NewUserLogger(word, 9, "1.0.0", {std::make_shared<RabbitmqUserHook>(*pub, word)});
  ASSERT_TRUE(audit);

  sys->with_ctx(tools::logging::hooks::with_no_publish(tools::platform::Ctx())).info("file only");
  sys->with_field("k", "v w").warn("to the exchange");
  audit->WithTagsMap(tools::logging::user_logger::TagsMap{{"Login", {"User", "Login"}}}).Log("Login");

  // Each hook has its own delivery thread: the two records may arrive in either order.
  auto first = stream.value()->pop_for(5s);
  auto second = stream.value()->pop_for(5s);
  ASSERT_TRUE(first && second);
  if (first->RoutingKey.ends_with(".users")) std::swap(first, second);
  auto& d1 = first;
  auto& d2 = second;
  EXPECT_EQ(d1->RoutingKey, "logkeeper." + word + ".system");
  EXPECT_EQ(d1->ContentType, "");
  EXPECT_EQ(d1->DeliveryMode, 2);  // persistent
  EXPECT_TRUE(std::regex_match(d1->Body, std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re"
                                                    R"(level=warning msg="to the exchange" Datetime=\d{13} )"
                                                    R"(instanceID=9 k="v w" serviceName=)" +
                                                    word + R"( serviceVersion=1.0.0\n)")))
      << d1->Body;
  EXPECT_EQ(d2->RoutingKey, "logkeeper." + word + ".users");
  EXPECT_EQ(d2->ContentType, "application/json");
  EXPECT_EQ(d2->DeliveryMode, 2);
  auto rec = nlohmann::json::parse(d2->Body);
  EXPECT_EQ(rec["name"], "Login");
  EXPECT_EQ(rec["tags"], nlohmann::json::array({"User", "Login"}));
  EXPECT_TRUE(rec["params"].is_null());
  EXPECT_FALSE(stream.value()->pop_for(300ms));  // the no-publish line stayed off the exchange
  EXPECT_EQ(file->lines().size(), 2u);

  // The shared queue exists with the parameters every producer and the log service declare.
  auto info = (*ch)->queue_inspect(kLogsQueue);
  EXPECT_TRUE(info) << (info ? "" : info.error().what());
}

// While the broker is away: the caller never waits for it, system lines beyond the queue drop the oldest
// (the file keeps all), audit records wait; across the restart the durable queue keeps what it held and
// the publisher delivers the waiting records on the new link.
TEST_F(LogsOnOwnBroker, BrokerRestartKeepsQueuedRecordsAndDropsOnlySystemLines) {
  auto url = broker_->url();
  auto bc = rmq::Dial(url, "kvtest-logs-restart");
  ASSERT_TRUE(bc) << bc.error().what();
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
  auto pub = NewLogsPublisher(conn);
  ASSERT_TRUE(pub) << pub.error().what();
  {
    auto ch = conn->NewChannel();
    ASSERT_TRUE(ch);
    (void)(*ch)->queue_purge(kLogsQueue);
  }
  std::string word = "kvrestart";
  auto file = std::make_shared<MemoryWriter>();
  auto hook = std::make_shared<RabbitmqHook>(*pub, word, "logs RabbitmqHook Fire Publish failed", 2);
  auto audit_hook = std::make_shared<RabbitmqUserHook>(*pub, word);
  auto sys = tools::logging::system_logger::NewSystemLogger(word, 1, "1.0.0",
                                                            {std::make_shared<WriterHook>(file, all_levels()), hook});
  auto audit = tools::logging::user_logger::NewUserLogger(word, 1, "1.0.0", {audit_hook});
  ASSERT_TRUE(audit);

  sys->warn("before the restart");
  audit->Log("before");
  ASSERT_TRUE(hook->flush(10s));
  ASSERT_TRUE(audit_hook->flush(10s));

  broker_->stop();
  ASSERT_TRUE(rmq::testing::eventually(30s, [&] { return !conn->IsAlive() || conn->IsClosed(); }));
  for (int i = 0; i < 20; ++i) sys->warn("while away " + std::to_string(i));
  for (int i = 0; i < 3; ++i) audit->Log("away" + std::to_string(i));
  EXPECT_EQ(file->lines().size(), 21u);  // the file has every line
  EXPECT_GE(hook->dropped(), 17u);       // at most the running line and two queued survive

  ASSERT_TRUE(broker_->start()) << broker_->output();
  ASSERT_TRUE(hook->flush(60s));
  ASSERT_TRUE(audit_hook->flush(60s));
  EXPECT_EQ(audit_hook->failed(), 0u);

  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch) << ch.error().what();
  auto stream = (*ch)->consume(kLogsQueue, "", true, false, false);
  ASSERT_TRUE(stream);
  std::vector<std::string> system, users;
  while (auto d = stream.value()->pop_for(1s)) {
    (d->RoutingKey.ends_with(".users") ? users : system).push_back(d->Body);
  }
  // The records from before the restart survived it in the durable queue.
  ASSERT_FALSE(system.empty());
  EXPECT_NE(system.front().find("before the restart"), std::string::npos);
  ASSERT_EQ(users.size(), 4u);
  EXPECT_NE(users[0].find("\"before\""), std::string::npos) << users[0];
  for (int i = 0; i < 3; ++i) EXPECT_NE(users[i + 1].find("away" + std::to_string(i)), std::string::npos);
  EXPECT_LE(system.size(), 1u + 3u);                                  // the oldest lines were dropped
  EXPECT_NE(system.back().find("while away 19"), std::string::npos);  // the newest line made it
}

}  // namespace
}  // namespace tools::remote::logger
