// Against the loopback broker: what the two hooks put on the logs exchange.
#include "common/backend/tools/remote/logger/logs_producer.hpp"

#include <gtest/gtest.h>

#include <regex>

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
  EXPECT_FALSE(ex.Durable || ex.AutoDelete || ex.Internal || ex.NoWait);
  auto q = LogsQueueParams();
  EXPECT_EQ(q.Name, "logkeeper.service.logs");
  EXPECT_FALSE(q.Durable || q.AutoDelete || q.Exclusive || q.NoWait);
  EXPECT_EQ(q.Args, nlohmann::json({{"x-max-length", 100000}}));
  EXPECT_STREQ(kLogsBindingKey, "logkeeper.*.*");
}

TEST(LogsProducer, SystemAndAuditRecordsOnTheLogsExchange) {
  auto url = rmq::testing::broker_url();
  auto bc = rmq::Dial(url, rmq::testing::unique("kvtest-logs"));
  ASSERT_TRUE(bc) << "broker not reachable at " << url << ": " << bc.error().what();
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url));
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
  auto audit = tools::logging::user_logger::NewUserLogger(word, 9, "1.0.0",
                                                          {std::make_shared<RabbitmqUserHook>(*pub, word)});
  ASSERT_TRUE(audit);

  sys->with_ctx(tools::logging::hooks::with_no_publish(tools::platform::Ctx())).info("file only");
  sys->with_field("k", "v w").warn("to the exchange");
  audit->WithTagsMap(tools::logging::user_logger::TagsMap{{"Login", {"User", "Login"}}}).Log("Login");

  auto d1 = stream.value()->pop_for(5s);
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->RoutingKey, "logkeeper." + word + ".system");
  EXPECT_EQ(d1->ContentType, "");
  EXPECT_TRUE(std::regex_match(d1->Body, std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re"
                                                    R"(level=warning msg="to the exchange" Datetime=\d{13} )"
                                                    R"(instanceID=9 k="v w" serviceName=)" + word +
                                                    R"( serviceVersion=1.0.0\n)")))
      << d1->Body;
  auto d2 = stream.value()->pop_for(5s);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->RoutingKey, "logkeeper." + word + ".users");
  EXPECT_EQ(d2->ContentType, "application/json");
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

}  // namespace
}  // namespace tools::remote::logger
