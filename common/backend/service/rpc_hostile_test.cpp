// What a hostile or careless client can do to the plug-in RPC: each attack runs while a normal client is
// served, memory stays bounded (resident size read from /proc), and the server goes on afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/backend/service/envelope.hpp"
#include "common/backend/service/records.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/platform/process_counts.hpp"

using namespace service;
using namespace std::chrono_literals;
using service::test_plugin::eventually;
using service::test_plugin::TempDir;
using tools::platform::Ctx;
using tools::platform::Result;

namespace {

constexpr std::size_t kRssBound = 64u << 20;  // above the idle server

// A sanitizer's shadow memory multiplies what the same allocations cost, so the bounds hold for plain
// builds only; under one the attacks still run and the server must still answer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

struct Server {
  TempDir dir;
  std::string path = dir.file("h.sock");
  RpcServer server;
  std::thread serving;

  explicit Server(RpcServer::Options o) : server([](const std::string&) {}, o) {
    RpcServer::Methods m;
    m["Echo"] = [](std::string_view arg) -> Result<std::string> {
      auto v = codec::from_bytes<int64_t>(arg);
      if (!v) return tools::platform::fail(v.error());
      return codec::to_bytes(*v * 10);
    };
    m["Texts"] = [](std::string_view arg) -> Result<std::string> {
      auto v = codec::from_bytes<std::vector<std::string>>(arg);
      if (!v) return tools::platform::fail(v.error());
      return codec::to_bytes(static_cast<int64_t>(v->size()));
    };
    m["Big"] = [](std::string_view) -> Result<std::string> { return codec::to_bytes(std::string(4096, 'x')); };
    EXPECT_TRUE(server.register_service("T", std::move(m)));
    auto l = net::listen("unix", path);
    EXPECT_TRUE(l) << l.error().what();
    serving = std::thread(
        [this, s = std::make_shared<net::Socket>(std::move(*l))] { (void)server.serve(std::move(*s), false); });
  }
  ~Server() {
    server.shutdown();
    serving.join();
  }
  // A normal client's call, given a second.
  bool normal_call_answered() {
    auto c = RpcClient::dial("unix", path);
    if (!c) return false;
    auto r = (*c)->call<int64_t>(Ctx().with_timeout(1s), "T.Echo", int64_t{4});
    return r && *r == 40;
  }
};

// A call frame for the method whose argument bytes are given as they are.
std::string call_frame(uint64_t id, std::string_view method, std::string_view arg) {
  msgpack::Writer w(net::new_frame_buffer(arg.size() + 64));
  envelope::begin_call(w, id, method);
  w.raw(arg);
  std::string out = w.take();
  EXPECT_TRUE(net::finish_frame(out));
  return out;
}

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

// Frames and values declaring far more than they carry: nothing is allocated ahead of the bytes.
TEST(RpcHostile, DeclaredSizesCostOnlyWhatArrives) {
  struct Case {
    const char* name;
    int connections;
    std::function<std::string()> bytes;
    bool answered;      // the server answers instead of closing
    std::size_t bound;  // resident memory allowed above the idle server
  };
  const Case cases[] = {
      {"header declaring 256 MiB, no body", 8, [] { return be32(256u << 20); }, false, kRssBound},
      {"header declaring 256 MiB, 1 MiB sent", 4, [] { return be32(256u << 20) + std::string(1u << 20, '\xc0'); },
       false, kRssBound},
      {"array of 2^32-1 texts in 5 bytes", 8,
       [] { return call_frame(1, "T.Texts", std::string("\xdd\xff\xff\xff\xff", 5)); }, true, kRssBound},
      // Real bytes: 16 Mi nils are 16 Mi empty texts (32 bytes each), decoded without reserving ahead of
      // them; the frame and its decoded list stay under 40 bytes per byte received.
      {"16 MiB of nils as a list of texts", 1,
       [] {
         std::string arr = "\xdd" + be32(16u << 20) + std::string(16u << 20, '\xc0');
         return call_frame(1, "T.Texts", arr);
       },
       true, std::size_t{40} << 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s({});
    ASSERT_TRUE(s.normal_call_answered());
    const std::size_t idle = tools::platform::rss_bytes();
    ASSERT_TRUE(tools::platform::reset_peak_rss());
    std::vector<net::Socket> attackers;
    for (int i = 0; i < c.connections; ++i) {
      auto a = net::dial("unix", s.path);
      ASSERT_TRUE(a);
      std::string b = c.bytes();
      ASSERT_TRUE(net::write_all(a->fd(), b));
      attackers.push_back(std::move(*a));
    }
    EXPECT_TRUE(s.normal_call_answered());  // served while the attack runs
    if (c.answered) {
      for (auto& a : attackers) {
        auto fr = net::read_frame(a.fd());
        ASSERT_TRUE(fr && *fr);
        envelope::Parsed env;
        ASSERT_TRUE(envelope::parse(**fr, &env, nullptr));
        EXPECT_TRUE(env.has_error || env.has_body);
      }
    }
    const std::size_t peak = tools::platform::peak_rss_bytes();
    if (kMeasureMemory) {
      EXPECT_LT(peak, idle + c.bound) << "idle " << (idle >> 20) << " MiB, under attack " << (peak >> 20) << " MiB";
    }
    attackers.clear();
    EXPECT_TRUE(s.normal_call_answered());  // and after it
  }
}

// A client that sends thousands of calls and never reads its answers: others are served, and once its
// answers stop leaving, its connection is closed.
TEST(RpcHostile, ClientThatDoesNotReadIsClosedOthersGoOn) {
  Server s({.max_connections = 64, .max_calls_per_connection = 16, .max_in_flight = 64, .write_timeout = 300ms});
  auto hostile = net::dial("unix", s.path);
  ASSERT_TRUE(hostile);
  // Small socket buffers, so the unread answers fill them soon.
  int small = 4096;
  setsockopt(hostile->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<bool> writing{true};
  std::thread flood([&] {
    for (uint64_t i = 1; i <= 5000; ++i) {
      if (!net::write_all(hostile->fd(), call_frame(i, "T.Big", std::string(1, '\xc0')))) break;
    }
    writing = false;
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(s.normal_call_answered()) << i;
  EXPECT_TRUE(eventually([&] { return s.server.connections() == 0; }, 10s));  // the flooder was closed
  hostile->shutdown();
  flood.join();
  EXPECT_TRUE(s.normal_call_answered());
}

TEST(RpcHostile, ConnectionsPastTheCapAreClosedAtOnce) {
  Server s({.max_connections = 4});
  std::vector<net::Socket> idle;
  for (int i = 0; i < 4; ++i) {
    auto c = net::dial("unix", s.path);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  ASSERT_TRUE(eventually([&] { return s.server.connections() == 4; }, 5s));
  auto over = net::dial("unix", s.path);
  ASSERT_TRUE(over);
  auto fr = net::read_frame(over->fd());  // closed without a word, not left hanging
  EXPECT_TRUE(fr && !*fr);
  idle.clear();
  ASSERT_TRUE(eventually([&] { return s.server.connections() == 0; }, 5s));
  EXPECT_TRUE(s.normal_call_answered());
}

TEST(RpcClientCtx, DeadlineOrCancelEndsAWaitingCall) {
  Server s({});
  RpcServer::Methods slow;
  std::atomic<bool> release{false};
  slow["Wait"] = [&](std::string_view) -> Result<std::string> {
    while (!release) std::this_thread::sleep_for(1ms);
    return codec::to_bytes(std::string("late"));
  };
  ASSERT_TRUE(s.server.register_service("S", std::move(slow)));
  auto c = RpcClient::dial("unix", s.path);
  ASSERT_TRUE(c);
  auto r = (*c)->call<std::string>(Ctx().with_timeout(50ms), "S.Wait", std::string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "context deadline exceeded");

  auto [ctx, cancel] = Ctx().with_cancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto r2 = (*c)->call<std::string>(ctx, "S.Wait", std::string());
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().what(), "context canceled");
  release = true;
  // The late answers are dropped; the connection serves the next call.
  auto r3 = (*c)->call<int64_t>(Ctx().with_timeout(5s), "T.Echo", int64_t{1});
  ASSERT_TRUE(r3) << r3.error().what();
  EXPECT_EQ(*r3, 10);
}

// The plug-in program: accept failures (descriptor limit) back off and serving goes on; SIGTERM ends it
// with status 0 and removes its socket file; a file left by a killed plug-in is replaced at the next start,
// one a live plug-in answers on is not.
TEST(PluginProgram, AcceptFailuresSignalsAndSocketFiles) {
  TempDir dir;
  std::string path = dir.file("p.sock");
  std::string err = dir.file("stderr.txt");
  auto start = [&](std::vector<std::string> pre) {
    std::vector<std::string> argv = std::move(pre);
    for (std::string a : {test_plugin::plugin_path(), std::string("run"), std::string("--network"), std::string("unix"),
                          std::string("--address"), path, std::string("--name"), std::string("test")})
      argv.push_back(a);
    return std::make_unique<test_plugin::Child>(argv, err);
  };
  auto info = [&]() -> bool {
    auto c = RpcClient::dial("unix", path);
    if (!c) return false;
    auto r = (*c)->call<MsTransportInfoResponse>(Ctx().with_timeout(2s), "test.Info", std::string());
    return r.has_value();
  };

  auto p = start({"/usr/bin/prlimit", "--nofile=24:24", "--"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(eventually(info, 10s));
  std::vector<net::Socket> flood;
  for (int i = 0; i < 40; ++i) {
    if (auto c = net::dial("unix", path)) flood.push_back(std::move(*c));
  }
  ASSERT_TRUE(eventually(
      [&] {
        return test_plugin::read_file(err).find("rpc.Serve: accept:accept4: too many open files") != std::string::npos;
      },
      10s))
      << test_plugin::read_file(err);
  flood.clear();
  EXPECT_TRUE(eventually(info, 10s));  // still serving
  EXPECT_FALSE(p->wait_exit(100ms));

  // SIGTERM: orderly end, status 0, socket file gone.
  ASSERT_TRUE(p->signal(SIGTERM));
  auto code = p->wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Killed: the file stays; the next start replaces it.
  p = start({});
  ASSERT_TRUE(eventually(info, 10s));
  p->kill();
  ASSERT_TRUE(std::filesystem::exists(path));
  p = start({});
  ASSERT_TRUE(eventually(info, 10s)) << test_plugin::read_file(err);

  // A second plug-in on the path of a live one fails to listen (status 1) and leaves the file alone.
  std::string err2 = dir.file("stderr2.txt");
  test_plugin::Child second(
      {test_plugin::plugin_path(), "run", "--network", "unix", "--address", path, "--name", "test"}, err2);
  auto code2 = second.wait_exit(10s);
  ASSERT_TRUE(code2);
  EXPECT_EQ(*code2, 1);
  EXPECT_TRUE(info());
}
