/*
 * Exercises the RPC client and server against each other over real Unix and loopback TCP sockets,
 * down to the exact error texts. Most tests build a Fixture, whose server offers the service "T",
 * and call it through an RpcClient; others speak raw frames or play the peer themselves to provoke
 * failures. The Gate and Open methods share a flag in the fixture, which lets a test hold a call
 * open for as long as it needs. Tests that start their own serving thread shut the server down
 * before joining it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/backend/service/envelope.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace service;
using namespace std::chrono_literals;
using service::test_plugin::eventually;
using service::test_plugin::TempDir;
using tools::platform::Result;

namespace {

// A server on a Unix socket in a temporary folder, serving "T" on a thread of its own.
struct Fixture {
  // Declared before path, whose initializer asks it for the file name.
  TempDir dir;
  std::string path = dir.file("s.sock");
  RpcServer server{[](const std::string&) {}};
  std::thread serving;
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = false;
  // Gate calls that have begun to run; tests wait on it to know that a call has reached the server
  // and is still unanswered.
  std::atomic<int> received{0};

  explicit Fixture(bool start = true) {
    RpcServer::Methods methods;
    methods["Echo"] = [](std::string_view arg) -> Result<std::string> {
      auto v = codec::from_bytes<int64_t>(arg);
      // The delay of 0 to 6 ms depends on the value, so neighbouring calls finish in a different
      // order than they were sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(*v % 7));
      return codec::to_bytes(*v * 10);
    };
    methods["Gate"] = [this](std::string_view) -> Result<std::string> {
      ++received;
      std::unique_lock l(m);
      // Bounded, so a server that runs calls one after another yields "timed out" and a failed
      // comparison, not a hang.
      bool opened = cv.wait_for(l, 10s, [&] { return gate_open; });
      return codec::to_bytes(std::string(opened ? "opened" : "timed out"));
    };
    methods["Open"] = [this](std::string_view) -> Result<std::string> {
      std::lock_guard l(m);
      gate_open = true;
      cv.notify_all();
      return codec::to_bytes(std::string("ok"));
    };
    methods["Fail"] = [](std::string_view) -> Result<std::string> { return tools::platform::fail("it failed"); };
    EXPECT_TRUE(server.register_service("T", std::move(methods)));
    if (start) listen();
  }
  void listen() {
    auto l = net::listen("unix", path);
    ASSERT_TRUE(l) << l.error().what();
    serving = std::thread([this, s = std::make_shared<net::Socket>(std::move(*l))]() mutable {
      (void)server.serve(std::move(*s), false);
    });
  }
  ~Fixture() {
    {
      // Shutdown waits for running calls, so a Gate call still waiting would delay it by up to 10
      // seconds unless the gate opens first.
      std::lock_guard l(m);
      gate_open = true;
      cv.notify_all();
    }
    server.shutdown();
    // No thread exists when the fixture was made with start = false or listening failed.
    if (serving.joinable()) serving.join();
  }
  std::shared_ptr<RpcClient> client() {
    auto c = RpcClient::dial("unix", path);
    EXPECT_TRUE(c) << c.error().what();
    return c ? *c : nullptr;
  }
};

}  // namespace

TEST(Rpc, ManyCallsOutstandingOnOneConnectionAnsweredOutOfOrder) {
  Fixture f;
  auto c = f.client();
  // A call that waits for a later call: only a server that answers out of order lets both finish.
  std::thread gate([&] {
    auto r = c->call<std::string>(::tools::testing::test_ctx(), "T.Gate", std::string());
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, "opened");
  });
  // Open must not be sent before Gate is running; otherwise the gate would already be open and the
  // test would prove nothing about order.
  ASSERT_TRUE(eventually([&] { return f.received.load() == 1; }));
  auto opened = c->call<std::string>(::tools::testing::test_ctx(), "T.Open", std::string());
  ASSERT_TRUE(opened);
  gate.join();

  // Many threads, many calls, one connection: every answer reaches its own caller.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Values are unique across threads because i stays below 1000: thread 3, call 7 sends 3007
        // and accepts only 30070, so an answer handed to the wrong caller is noticed.
        int64_t v = t * 1000 + i;
        auto r = c->call<int64_t>(::tools::testing::test_ctx(), "T.Echo", v);
        if (!r || *r != v * 10) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Rpc, ErrorsOfTheCalleeAndOfTheTransport) {
  Fixture f;
  auto c = f.client();
  // The callee's own error text arrives unchanged, while the other three are made by the server's
  // dispatching; a name without a dot is refused before any lookup.
  const std::pair<const char*, const char*> cases[] = {
      {"T.Fail", "it failed"},
      {"Nope.Echo", "rpc: can't find service Nope.Echo"},
      {"T.Nope", "rpc: can't find method T.Nope"},
      {"nodot", "rpc: service/method request ill-formed: nodot"},
  };
  for (const auto& [method, want] : cases) {
    auto r = c->call<int64_t>(::tools::testing::test_ctx(), method, int64_t{1});
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().what(), want);
  }
  // The connection still serves.
  auto r = c->call<int64_t>(::tools::testing::test_ctx(), "T.Echo", int64_t{4});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 40);
}

TEST(Rpc, BrokenConnectionFailsEveryOutstandingAndLaterCall) {
  // A peer that takes five calls and then drops the connection without answering.
  TempDir dir;
  std::string path = dir.file("raw.sock");
  auto l = net::listen("unix", path);
  ASSERT_TRUE(l);
  std::atomic<int> frames{0};
  std::thread peer([&] {
    auto s = net::accept(*l);
    ASSERT_TRUE(s);
    // The connection drops only after all five calls have arrived, so each caller is outstanding
    // at that moment and sees the broken stream, not a refusal to send.
    while (frames.load() < 5) {
      auto fr = net::read_frame(s->fd());
      if (!fr || !*fr) return;
      ++frames;
    }
  });
  auto c = RpcClient::dial("unix", path);
  ASSERT_TRUE(c);
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      auto r = (*c)->call<int64_t>(::tools::testing::test_ctx(), "T.Echo", int64_t{1});
      if (!r && r.error().what() == "unexpected EOF") ++failed;
    });
  }
  peer.join();  // closes the connection
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 5);
  EXPECT_TRUE((*c)->broken());
  // A call made after the break gets a different text from those that were cut off by it.
  auto later = (*c)->call<int64_t>(::tools::testing::test_ctx(), "T.Echo", int64_t{1});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().what(), "connection is shut down");
}

TEST(Rpc, CloseFailsOutstandingCalls) {
  Fixture f;
  auto c = f.client();
  std::thread waiting([&] {
    auto r = c->call<std::string>(::tools::testing::test_ctx(), "T.Gate", std::string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "connection is shut down");
  });
  // Without this wait, close() could come before the call was sent, and the case of an outstanding
  // call would go untested.
  ASSERT_TRUE(eventually([&] { return f.received.load() == 1; }));
  c->close();
  waiting.join();
}

TEST(Rpc, OversizedOrMalformedFramesCloseTheConnection) {
  Fixture f;
  // The explicit sizes keep the zero bytes, at which a plain C string would end. The first header
  // announces 4294967295 bytes; the other two announce one byte, which follows.
  for (std::string junk : {std::string("\xff\xff\xff\xff", 4), std::string("\x00\x00\x00\x01\xc1", 5),
                           std::string("\x00\x00\x00\x01\x05", 5)}) {
    auto s = net::dial("unix", f.path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(net::write_all(s->fd(), junk));
    auto fr = net::read_frame(s->fd());  // the server closes without answering
    // A clean end of stream and a read error both count as closed; only an answered frame fails.
    EXPECT_TRUE(!fr || !*fr);
  }
  // A fresh connection shows that the bad ones harmed only themselves.
  auto r = f.client()->call<int64_t>(::tools::testing::test_ctx(), "T.Echo", int64_t{2});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 20);
}

TEST(Rpc, TcpOnLoopbackOnly) {
  for (const char* addr : {"10.1.2.3:2001", "0.0.0.0:2001", "example.com:2001", "[2001:db8::1]:2001", "nport"}) {
    EXPECT_FALSE(net::listen("tcp", addr)) << addr;
    EXPECT_FALSE(net::dial("tcp", addr)) << addr;
  }
  EXPECT_FALSE(net::listen("udp", "localhost:1"));
  // 200 characters do not fit into a Unix socket address, so this fails before any socket is made.
  EXPECT_FALSE(net::listen("unix", std::string(200, 'x')));

  // localhost works end to end (an ephemeral port found by trying from 2001 up).
  Fixture f(false);
  std::optional<net::Socket> l;
  std::string addr;
  // The loop ends at the first port that can be bound, and addr keeps that port for the dial
  // below.
  for (int port = 23001; port < 23100 && !l; ++port) {
    addr = fmt::format("localhost:{}", port);
    if (auto s = net::listen("tcp", addr)) l = std::move(*s);
  }
  ASSERT_TRUE(l);
  std::thread serving([&] { (void)f.server.serve(std::move(*l), false); });
  auto c = RpcClient::dial("tcp", addr);
  ASSERT_TRUE(c) << c.error().what();
  auto r = (*c)->call<int64_t>(::tools::testing::test_ctx(), "T.Echo", int64_t{3});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 30);
  f.server.shutdown();
  serving.join();
}

TEST(Rpc, ListenOnAnExistingPathFails) {
  TempDir dir;
  std::string path = dir.file("taken.sock");
  // An ordinary file is not a socket, so listen does not treat it as a stale leftover to replace
  // and reports the bind error.
  std::ofstream(path) << "x";
  auto l = net::listen("unix", path);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().what(), "listen unix " + path + ": bind: address already in use");
}

TEST(Rpc, PeersOfAnotherUserAreRefusedOnBothEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another user";
  Fixture f(false);
  std::optional<net::Socket> l;
  std::string addr;
  int port = 0;
  for (port = 23101; port < 23200 && !l; ++port) {
    addr = fmt::format("127.0.0.1:{}", port);
    if (auto s = net::listen("tcp", addr)) l = std::move(*s);
  }
  ASSERT_TRUE(l);
  std::thread serving([&] { (void)f.server.serve(std::move(*l), false); });
  pid_t pid = fork();
  // The child reports through its exit code: 10 and 11 for a failed setup, otherwise bits 1 and 2
  // for the two checks, so 3 means both failed. It leaves by _exit because the destructors of the
  // copied objects would try to join a serving thread that does not exist in the child.
  if (pid == 0) {
    if (setuid(65534) != 0) _exit(10);
    int code = 0;
    // Our dialer refuses a server of another user.
    if (net::dial("tcp", addr)) code |= 1;
    // The server drops a client of another user without answering.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The loop increments port once more after the successful listen: bound at 23101, it leaves
    // 23102.
    sin.sin_port = htons(static_cast<uint16_t>(port - 1));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connects by hand, since net::dial would refuse this server and the server's own check would
    // never be reached.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) _exit(11);
    msgpack::Writer w(net::new_frame_buffer());
    envelope::begin_call(w, 1, "T.Echo");
    w.int64(1);
    (void)net::finish_frame(w.buffer());
    (void)net::write_all(fd, w.buffer());
    auto fr = net::read_frame(fd);
    if (fr && *fr) code |= 2;
    _exit(code);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: dial accepted a server of another user; 2: the server answered it";
  // Our own user is still served.
  auto c = RpcClient::dial("tcp", addr);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_TRUE((*c)->call<int64_t>(::tools::testing::test_ctx(), "T.Echo", int64_t{1}));
  f.server.shutdown();
  serving.join();
}
