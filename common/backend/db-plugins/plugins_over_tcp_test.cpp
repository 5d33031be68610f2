// The seven SQL source executables started over loopback TCP ("run --network tcp --address
// 127.0.0.1:<port> --name <name>"), as the manager can start them: each answers Info over the RPC, returns
// a failing CheckConnection's error (a closed port) and keeps serving.

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace {

using namespace service;
using db_plugins::testing::eventually;
using db_plugins::testing::executable;

}  // namespace

TEST(SqlPluginsOverTcp, EachExecutableServesOnLoopbackTcp) {
  for (const std::string name : {"postgres-source", "questdb-source", "mysql-source", "clickhouse-source",
                                 "mssql-source", "vertica-source", "oracle-source"}) {
    SCOPED_TRACE(name);
    service::test_plugin::TempDir dir;
    const int port = tools::testing::free_port();
    ASSERT_GT(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    service::test_plugin::Child child(
        {executable(name), "run", "--network", "tcp", "--address", address, "--name", name}, dir.file("stderr"));
    ASSERT_TRUE(child.started());
    std::shared_ptr<RpcClient> client;
    ASSERT_TRUE(eventually([&] {
      auto c = RpcClient::dial("tcp", address);
      if (c) client = *c;
      return client != nullptr;
    })) << service::test_plugin::read_file(dir.file("stderr"));

    auto info = client->call<MsTransportInfoResponse>(::tools::testing::test_ctx(), name + ".Info", std::string());
    ASSERT_TRUE(info) << info.error().what();
    EXPECT_FALSE(info->Name.empty());
    EXPECT_FALSE(info->ConnectFields.empty());

    // Nothing listens on port 1: the error comes back and the process keeps serving.
    const std::vector<FieldValue> closed = {{"host", "127.0.0.1", {}},
                                            {"port", "1", {}},
                                            {"database", "db", {}},
                                            {"login", "u", {}},
                                            {"password", "pw", {}}};
    auto bad = client->call<std::string>(::tools::testing::test_ctx(), name + ".CheckConnection",
                                         MsTransportConnectRequest{closed});
    EXPECT_FALSE(bad);
    auto again = client->call<MsTransportInfoResponse>(::tools::testing::test_ctx(), name + ".Info", std::string());
    EXPECT_TRUE(again) << "still serving after a failed CheckConnection";
    child.kill();
  }
}
