/*
 * Puts CoreListen through two failures: accept running out of file descriptors, and a path that is
 * already occupied. The first test lowers the process's descriptor limit, waits for the accept
 * error in the log and then makes a real call to show that serving went on. The second calls
 * CoreListen on the test's own thread, because it returns as soon as listening fails.
 */
#include "common/backend/service/core_server.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace service;
using service::test_plugin::eventually;
using service::test_plugin::TempDir;
using tools::platform::Result;

namespace {
class Count : public CoreHandlers {
 public:
  Result<bool> PushData(CoreTransportPushDataRequest req) override { return req.Complete; }
};
}  // namespace

TEST(CoreListen, KeepsAcceptingAfterAFailedAccept) {
  TempDir dir;
  std::string path = dir.file("MANAGER.sock");
  // The limit applies to the whole process, so the original is kept to be put back.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::atomic<int> accept_failures{0};
  std::atomic<bool> up{false};
  std::mutex m;
  std::vector<std::string> lines;
  auto log = [&](const std::string& s) {
    std::lock_guard l(m);
    lines.push_back(s);
    if (s.rfind("rpc.Serve: accept:", 0) == 0) {
      ++accept_failures;
      // Runs on the thread that logs the failure, so a later accept can succeed without waiting
      // for the test's thread.
      setrlimit(RLIMIT_NOFILE, &saved);  // descriptors are available again
    }
  };
  RpcServer server(log);
  std::thread th([&] {
    CoreListenOptions o;
    o.server = &server;
    o.exit_on_listen_failure = false;
    o.on_listening = [&] { up = true; };
    (void)CoreListen("unix", path, "CORE", std::make_shared<Count>(), log, o);
  });
  // Stops the server on every return from the test, including a failed ASSERT; destroying a thread
  // that is still joinable would terminate the process.
  struct Stop {
    RpcServer& s;
    std::thread& t;
    ~Stop() {
      s.shutdown();
      t.join();
    }
  } stop{server, th};
  ASSERT_TRUE(eventually([&] { return up.load(); }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(lines.at(0), "Register service:  CORE");
    EXPECT_EQ(lines.at(1), "Listen rpc CORE address:  " + path);
  }

  // The server sits in accept with a descriptor reserved already. With no descriptor left, a first
  // connection is accepted on that one and the next accept fails with EMFILE.
  int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both client sockets are made before the limit drops, because socket() would fail afterwards.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size());
  // dup answers the lowest free number, which then becomes the limit. If it is 12, descriptors 0
  // to 11 are all taken and 12 is no longer allowed, so none can be opened.
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int rc = ::connect(first, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
  bool failed_once = eventually([&] { return accept_failures.load() > 0; });
  // Put back before the assertions, as a failing one would return with the low limit still in
  // place.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(failed_once);
  ::close(first);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  {
    std::lock_guard l(m);
    bool found = false;
    for (const auto& s : lines) found = found || s == "rpc.Serve: accept:accept4: too many open files";
    EXPECT_TRUE(found) << lines.back();
  }

  // Accepting went on: the next connection is served.
  RpcClient client{net::Socket(fd)};
  CoreTransportPushDataRequest req;
  // Count answers with this flag, so it should come back as Stop.
  req.Complete = true;
  auto r = client.call<CoreTransportPushDataResponse>(::tools::testing::test_ctx(), "CORE.PushData", req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(r->Stop);
}

TEST(CoreListen, ListeningOnATakenPathIsReported) {
  TempDir dir;
  std::string path = dir.file("MANAGER.sock");
  // An ordinary file at the path is enough to make bind fail.
  std::ofstream(path) << "";
  std::vector<std::string> lines;
  CoreListenOptions o;
  o.exit_on_listen_failure = false;
  auto st = CoreListen(
      "unix", path, "CORE", std::make_shared<Count>(), [&](const std::string& s) { lines.push_back(s); }, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is<CoreListenFailed>());
  EXPECT_EQ(lines.back(), "Listen rpc CORE error:listen unix " + path + ": bind: address already in use");
}
