// Starting and stopping the RPC server over and over leaves no thread, descriptor or socket file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/platform/process_counts.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace service;
using namespace std::chrono_literals;
using tools::platform::Result;

// Runs a full cycle of start, calls and stop 101 times and compares the thread and descriptor
// counts after the first cycle with those after the last. A single leak per cycle would add up to
// a hundred.
TEST(Lifecycle, RpcServerStartedAndStopped100TimesLeavesNothingBehind) {
  test_plugin::TempDir dir;
  const std::string path = dir.file("life.sock");
  auto cycle = [&](int i) {
    RpcServer server([](const std::string&) {});
    RpcServer::Methods m;
    // Returns the encoded argument untouched, so the caller decodes the same integer that it sent.
    m["Echo"] = [](std::string_view arg) -> Result<std::string> { return std::string(arg); };
    ASSERT_TRUE(server.register_service("L", std::move(m)));
    auto l = net::listen("unix", path);
    ASSERT_TRUE(l) << i << ": " << l.error().what();
    std::thread serving(
        [&, s = std::make_shared<net::Socket>(std::move(*l))] { (void)server.serve(std::move(*s), false); });
    {
      auto c = RpcClient::dial("unix", path);
      ASSERT_TRUE(c) << c.error().what();
      for (int k = 0; k < 3; ++k) {
        auto r = (*c)->call<int64_t>(::tools::testing::test_ctx(), "L.Echo", int64_t{k});
        ASSERT_TRUE(r) << r.error().what();
      }
      // An idle connection left open is closed by the shut-down.
      auto idle = net::dial("unix", path);
      ASSERT_TRUE(idle);
      // Called while both client connections are still open, so stopping must not depend on the
      // clients leaving first.
      server.shutdown();
      serving.join();
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << i;
  };

  // A warm-up: whatever is created once and kept for the life of the process lands in the baseline
  // instead of looking like a leak.
  cycle(0);
  const auto threads = tools::platform::steady_thread_count();
  const auto fds = tools::platform::fd_count();
  for (int i = 1; i <= 100; ++i) {
    cycle(i);
    // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  EXPECT_LE(tools::platform::settle_threads(threads), threads);
  EXPECT_EQ(tools::platform::fd_count(), fds);
}
