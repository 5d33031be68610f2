// The dashboard's storage client names itself "dashboard" towards the manager's storage API.
#include "dashboard/backend/internal/remote/remote.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"

namespace dashboard::internal::remote {
namespace {

namespace gwt = ::tools::remote::gateway_client::testing;

TEST(Remote, StorageClientSendsTheDashboardsModuleHeaders) {
  // Stands in for the manager and notes name, token and body of each storage DELETE as one string,
  // so a single comparison covers headers and payload. The route is added before serve(), so it is
  // there when the first request arrives.
  struct Manager : gwt::NotingPeer {
    Manager() {
      e.DELETE("/api/v1/storage", [this](::tools::http::Context& c) {
        note(std::string(c.header("Module-Name")) + " " + std::string(c.header("Module-Token")) + " " + c.body());
        c.text(200, "");
      });
      serve();
    }
  } manager;
  gwt::FakeGateway gateway;
  gwt::MemoryLog log;
  gateway.set("manager", manager.s->url(""));
  auto storage = NewStorageClient(gwt::TestGatewayClient(gateway, gwt::TestHTTP(), log.logger), "key", log.logger);
  ASSERT_TRUE(storage->Delete(::tools::platform::Ctx(), {.paths = {"svg/a.svg"}}));
  // Comparing the whole vector also fails on a second DELETE, not only on a wrong header or body.
  EXPECT_EQ(manager.taken(), std::vector<std::string>{R"(dashboard key {"paths":["svg/a.svg"]})"});
  // The other clients are built from the same parts.
  EXPECT_NE(NewRendererHTTPClient(gwt::TestHTTP(), gwt::TestGatewayClient(gateway, gwt::TestHTTP()), log.logger),
            nullptr);
  // Only construction is tested here; no request goes out through this client.
  EXPECT_NE(NewSharedHTTPClient(gwt::TestHTTP(), gwt::TestGatewayClient(gateway, gwt::TestHTTP()), "key", log.logger),
            nullptr);
}

}  // namespace
}  // namespace dashboard::internal::remote
