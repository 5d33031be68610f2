/*
 * Runs a CoreClient against a real push server on a Unix socket and checks what arrives, which
 * connection is used and how errors come back. PushServer runs CoreListen on its own thread with a
 * Receiver that stores each request and answers by its token. The tests differ mainly in when the
 * server exists relative to the pushes: before them, only after a failed one, or stopped and
 * started again between them.
 */
#include "common/backend/service/core-client/core_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/backend/service/core_server.hpp"
#include "common/backend/service/test-plugin/sample_rows.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace service;
using service::test_plugin::eventually;
using service::test_plugin::TempDir;
using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

namespace {

// Keeps what arrives; the token decides the answer.
class Receiver : public CoreHandlers {
 public:
  Result<bool> PushData(CoreTransportPushDataRequest req) override {
    std::lock_guard l(m);
    got.push_back(req);
    if (req.Token == "bad") return fail("dataset 5 not found");
    // A final chunk answers true whatever its token, apart from "bad", which has already failed
    // above.
    return req.Token == "stop" || req.Complete;
  }
  std::mutex m;
  std::vector<CoreTransportPushDataRequest> got;
};

// The manager's push server on a socket path, on a thread of its own.
struct PushServer {
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  RpcServer server{[](const std::string&) {}};
  std::thread th;
  // Set on the server's thread and polled by the constructor, hence atomic.
  std::atomic<bool> listening{false};
  Status result;

  explicit PushServer(const std::string& path) {
    th = std::thread([this, path] {
      CoreListenOptions o;
      o.server = &server;
      // With the default, a failed listen would end the whole test process.
      o.exit_on_listen_failure = false;
      o.on_listening = [this] { listening = true; };
      result = CoreListen(
          "unix", path, "CORE", receiver, [](const std::string&) {}, o);
    });
    // Lets a test dial as soon as the constructor returns.
    EXPECT_TRUE(eventually([&] { return listening.load(); }));
  }
  ~PushServer() {
    // CoreListen blocks its thread while serving, so the shutdown must come before the join.
    server.shutdown();
    th.join();
  }
};

MsTransportLoadDataRequest load(const std::string& path) {
  MsTransportLoadDataRequest r;
  r.Network = "unix";
  r.Address = path;
  r.ServiceName = "CORE";
  return r;
}

class PushClient : public ::testing::Test {
 protected:
  TempDir dir;
  core_client::CoreClient client;
  // Must stay declared after dir, since members are initialized in declaration order and this one
  // uses it.
  std::string path = dir.file("MANAGER.sock");
};

}  // namespace

TEST_F(PushClient, RowsOfEveryKindArriveIntactAndTheAnswerDecidesStop) {
  PushServer srv(path);
  std::vector<DataItem> rows{test_plugin::rich_row(3), test_plugin::rich_row(4)};
  auto more = client.PushData(::tools::testing::test_ctx(), "t1", false, rows, 10, 2, load(path));
  ASSERT_TRUE(more) << more.error().what();
  // Neither condition for stop holds: the token is "t1" and the chunk is not complete.
  EXPECT_FALSE(*more);
  auto last = client.PushData(::tools::testing::test_ctx(), "t1", true, {}, 10, 10, load(path));
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last);
  auto stop = client.PushData(::tools::testing::test_ctx(), "stop", false, {}, std::nullopt, std::nullopt, load(path));
  ASSERT_TRUE(stop);
  EXPECT_TRUE(*stop);
  auto bad = client.PushData(::tools::testing::test_ctx(), "bad", false, {}, std::nullopt, std::nullopt, load(path));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "dataset 5 not found");

  std::lock_guard l(srv.receiver->m);
  // The refused push counts as well, because the receiver stores a request before it looks at the
  // token.
  ASSERT_EQ(srv.receiver->got.size(), 4u);
  EXPECT_EQ(srv.receiver->got[0].Rows, rows);
  EXPECT_TRUE(srv.receiver->got[0].Rows[0].at("note").is_null());
  EXPECT_EQ(srv.receiver->got[0].ProgressTotal, 10);
  // Index 2 is the "stop" push, sent without progress; an absent value must arrive absent, not as
  // zero.
  EXPECT_EQ(srv.receiver->got[2].ProgressCurrent, std::nullopt);
}

TEST_F(PushClient, ConcurrentFirstPushesShareOneConnection) {
  PushServer srv(path);
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<RpcClient*> clients;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = client.connection("unix", path);
      ASSERT_TRUE(c);
      std::lock_guard l(m);
      clients.insert(c->get());
      (void)i;
    });
  }
  for (auto& t : threads) t.join();
  // One distinct pointer among eight threads means that they all received the same client.
  EXPECT_EQ(clients.size(), 1u);
  // Whatever address is asked for later, the open client is the one.
  auto again = client.connection("tcp", "localhost:1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), *clients.begin());
  // Another client object keeps a connection of its own.
  core_client::CoreClient other;
  auto own = other.connection("unix", path);
  ASSERT_TRUE(own) << own.error().what();
  EXPECT_NE(own->get(), *clients.begin());
}

TEST_F(PushClient, FailedDialKeepsNothingAndTheNextPushConnects) {
  auto first = client.PushData(::tools::testing::test_ctx(), "t", false, {}, std::nullopt, std::nullopt, load(path));
  ASSERT_FALSE(first);
  // No server has run yet, so the socket file does not exist.
  EXPECT_EQ(first.error().what(), "dial unix " + path + ": connect: no such file or directory");
  PushServer srv(path);
  auto second = client.PushData(::tools::testing::test_ctx(), "t", false, {}, std::nullopt, std::nullopt, load(path));
  ASSERT_TRUE(second) << second.error().what();
}

TEST_F(PushClient, BrokenConnectionIsReplacedOnTheNextPush) {
  std::shared_ptr<RpcClient> old;
  {
    PushServer srv(path);
    ASSERT_TRUE(client.PushData(::tools::testing::test_ctx(), "t", false, {}, std::nullopt, std::nullopt, load(path)));
    // Holding this reference keeps the old client's memory from being reused, so the pointer
    // comparison at the end proves that there is a new client.
    old = *client.connection("unix", path);
  }  // the manager's server goes away
  // The loss is noticed with a delay; until broken() turns true, connection() would hand out the
  // old client again.
  ASSERT_TRUE(eventually([&] { return old->broken(); }));
  // Does nothing if the file is already gone; a leftover one would make the next bind fail.
  std::filesystem::remove(path);
  PushServer again(path);
  auto r = client.PushData(::tools::testing::test_ctx(), "t", true, {}, std::nullopt, std::nullopt, load(path));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_NE(client.connection("unix", path)->get(), old.get());
}
