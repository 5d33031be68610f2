/*
 * Runs the manager's server with its empty router against a real broker, and checks that it keeps
 * serving, stops on Shutdown and leaves the connection closed. The test fails at once if the
 * broker cannot be reached.
 */
#include "manager/backend/api/amqp/amqp.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/backend/tools/rabbitmq/testing_broker.hpp"

namespace manager::api::amqp {
namespace {

using namespace std::chrono_literals;

TEST(ManagerAmqp, EmptyRouterServerRunsAndShutdownClosesTheConnection) {
  auto url = tools::rabbitmq::testing::broker_url();
  auto bc = tools::rabbitmq::Dial(url, tools::rabbitmq::testing::unique("kvtest-manager"));
  ASSERT_TRUE(bc) << "broker not reachable at " << url << ": " << bc.error().what();
  auto conn = tools::rabbitmq::Connection::NewConnection(*bc, tools::rabbitmq::DialFuncFor(url),
                                                         ::tools::logging::new_logger());
  auto router = ProvideRabbitRouter();
  EXPECT_TRUE(router->groups().empty());
  auto server = ProvideRabbitServer(conn, router, conn->log());
  auto done = std::async(std::launch::async, [&] { return server->ListenAndServe(tools::platform::Ctx()); });
  // A timeout is the wanted result, since ListenAndServe must block even with no groups. EXPECT
  // lets the test go on to Shutdown; returning here would leave the future's destructor waiting
  // for a running server.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);  // serving
  EXPECT_TRUE(server->Shutdown(tools::platform::Ctx().with_timeout(5s)));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(conn->IsAlive());
}

}  // namespace
}  // namespace manager::api::amqp
