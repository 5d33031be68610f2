// The answerer's watch over the broker connection, on the shared broker.
#include "common/backend/tools/synchronizer/producer/primary_sync.hpp"

#include <gtest/gtest.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace {

namespace rmq = tools::rabbitmq;
namespace producer = tools::synchronizer::producer;
namespace testing_ = tools::testing;
using namespace std::chrono_literals;

// The watch checks the listener every period; it keeps one notice receiver on the connection however
// many periods pass, and takes it away when the answerer goes.
TEST(ProducerPrimarySync, TheWatchKeepsOneNoticeReceiver) {
  auto bc = rmq::Dial(testing_::amqp_url(), testing_::unique_name("answerer"));
  if (!bc) testing_::server_unavailable("RabbitMQ", "rabbit", testing_::rabbit_port(), bc.error().what());
  auto conn =
      rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(testing_::amqp_url()), ::tools::logging::new_logger());
  testing_::SqliteFile file;
  auto db = db_connector::OpenDB("sqlite", file.path());
  ASSERT_TRUE(db.has_value()) << db.error().what();

  const size_t before = conn->NoticeReceivers();
  const std::string service = testing_::unique_name("mgr");
  {
    auto ps = producer::NewPrimarySync({.DB = *db,
                                        .Rabbit = conn,
                                        .Propagator = std::make_shared<tools::tracing::W3CPropagator>(),
                                        .ServiceName = service,
                                        .Entity = "items",
                                        .ListenerCheckPeriod = 5ms});
    ASSERT_TRUE(ps.has_value()) << ps.error().what();
    // About a hundred periods; the answers' publisher holds one receiver and the watch one, each in
    // both lists.
    size_t most = 0;
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < end) {
      most = std::max(most, conn->NoticeReceivers());
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(most, before + 4);
    EXPECT_GT(most, before);
  }
  EXPECT_EQ(conn->NoticeReceivers(), before);
  if (auto ch = conn->NewChannel()) (void)(*ch)->queue_delete(service + ".rpc.request.items");
  conn->Close();
}

}  // namespace
