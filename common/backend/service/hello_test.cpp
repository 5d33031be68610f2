// The connection handshake of a server that requires a secret (the TCP listeners of plug-ins).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace service {
namespace {

// Serves one method behind a secret and connects with the right secret, a wrong one, a shortened
// one and none. The first connection is used again at the end to show that the refusals did not
// disturb it.
TEST(Hello, OnlyAConnectionPresentingTheSecretIsServed) {
  RpcServer server([](const std::string&) {});
  RpcServer::Methods methods;
  methods["Ping"] = [](std::string_view) -> tools::platform::Result<std::string> {
    return codec::to_bytes(std::string("pong"));
  };
  ASSERT_TRUE(server.register_service("T", std::move(methods)));
  // Set before serving starts, so that the very first connection is already held to it.
  server.set_hello_secret("s3cret-of-this-process");
  // Port 0 lets the system pick a free port, which getsockname then reads back for the dials.
  auto l = net::listen("tcp", "localhost:0");
  ASSERT_TRUE(l) << l.error().what();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(l->fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "localhost:" + std::to_string(ntohs(a.sin_port));
  // The socket is already listening, so the dials below need not wait for this thread to reach
  // serve.
  std::thread serving([&server, s = std::make_shared<net::Socket>(std::move(*l))]() mutable {
    (void)server.serve(std::move(*s), false);
  });

  auto good = RpcClient::dial("tcp", address, "s3cret-of-this-process");
  ASSERT_TRUE(good) << good.error().what();
  auto pong = (*good)->call<std::string>(::tools::testing::test_ctx(), "T.Ping", std::string());
  ASSERT_TRUE(pong) << pong.error().what();
  EXPECT_EQ(*pong, "pong");

  EXPECT_FALSE(RpcClient::dial("tcp", address, "wrong"));
  // The right secret without its last character: matching a prefix must not be enough.
  EXPECT_FALSE(RpcClient::dial("tcp", address, "s3cret-of-this-proces"));
  auto bare = RpcClient::dial("tcp", address);  // no handshake: the first call is refused, unanswered
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->call<std::string>(::tools::testing::test_ctx(), "T.Ping", std::string()));
  // the served connection goes on
  EXPECT_TRUE((*good)->call<std::string>(::tools::testing::test_ctx(), "T.Ping", std::string()));
  // Makes serve return; without it the join would wait forever.
  server.shutdown();
  serving.join();
}

}  // namespace
}  // namespace service
