/*
 * Checks the plug-in server through a live socket and as a program of its own, and checks how
 * named field values are bound to a record. Served runs MsListen on its own thread over a unix
 * socket, a client dials that socket, and the tests compare the replies and the log lines with
 * what the handlers do. Cases where MsListen fails at once run on the test's own thread. The
 * program tests start a child process and judge it by its exit status and error output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/backend/service/bind_fields.hpp"
#include "common/backend/service/ms_server.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace service;
using namespace std::chrono_literals;
using service::test_plugin::eventually;
using service::test_plugin::TempDir;
using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

namespace {

// Implements only Info; CheckConnection throws for one host and fails for another.
class OnlyInfo : public MsHandlers {
 public:
  MsTransportInfoResponse Info() override {
    MsTransportInfoResponse r;
    r.Version = "2.0.0";
    return r;
  }
};
class Mixed : public OnlyInfo {
 public:
  // Only the first field is looked at: the value "throw" raises, which exercises the guard; any
  // other value, such as "db", comes back as the ordinary error "cannot reach db"; no fields at
  // all means success.
  Status CheckConnection(MsTransportConnectRequest req) override {
    if (!req.ConnectFields.empty() && req.ConnectFields[0].Value == "throw") throw std::runtime_error("boom");
    if (!req.ConnectFields.empty()) return fail("cannot reach " + req.ConnectFields[0].Value);
    return {};
  }
};

// Members are destroyed in reverse order, so the lock and the lines outlive the server and the
// thread whose callbacks write to them. Keep both declared before server.
struct Served {
  TempDir dir;
  std::string path = dir.file("p-test.sock");
  std::mutex m;
  std::vector<std::string> lines;
  RpcServer server{[this](const std::string& s) { log(s); }};
  std::thread th;
  std::atomic<int> exit_code{-1};

  void log(const std::string& s) {
    std::lock_guard l(m);
    lines.push_back(s);
  }
  bool logged(const std::string& needle) {
    std::lock_guard l(m);
    for (const auto& s : lines)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
  // May return before the socket exists, since listening happens on the new thread; client() makes
  // up for that by dialling repeatedly. The handlers are captured by value, so the thread keeps
  // them alive itself.
  explicit Served(std::shared_ptr<MsHandlers> h) {
    th = std::thread(
        [this, h] { exit_code = MsListen(server, "unix", path, "test", h, [this](const std::string& s) { log(s); }); });
  }
  // shutdown() has to come before join(): MsListen serves until then, so joining first would wait
  // forever. After the join that thread can no longer touch the members.
  ~Served() {
    server.shutdown();
    th.join();
  }
  std::shared_ptr<RpcClient> client() {
    std::shared_ptr<RpcClient> c;
    // Retries until a dial succeeds, because the server thread may not be listening yet. If none
    // does, the expectation fails and the result is null, so the caller asserts the pointer before
    // using it.
    EXPECT_TRUE(eventually([&] {
      auto r = RpcClient::dial("unix", path);
      if (r) c = *r;
      return c != nullptr;
    }));
    return c;
  }
};

}  // namespace

TEST(MsServer, LeftOutOrFailingOperationsAnswerPanicRecoveryAndServingGoesOn) {
  Served s(std::make_shared<Mixed>());
  auto c = s.client();
  ASSERT_TRUE(c);
  EXPECT_TRUE(s.logged("Register service:  test"));
  EXPECT_TRUE(s.logged("Listen rpc MS address:  " + s.path));

  // Every operation but Info and CheckConnection is left out.
  const std::pair<const char*, std::string> left_out[] = {
      {"test.GetRows", codec::to_bytes(MsTransportGetRowsRequest{})},
      {"test.GetColumns", codec::to_bytes(MsTransportGetColumnsRequest{})},
      {"test.GetDSN", codec::to_bytes(MsTransportGetDSNRequest{})},
      {"test.DatasetList", codec::to_bytes(MsTransportDatasetListRequest{})},
      {"test.LoadData", codec::to_bytes(MsTransportLoadDataRequest{})},
      {"test.PreviewData", codec::to_bytes(MsTransportPreviewDataRequest{})},
      {"test.SendMessage", codec::to_bytes(MsTransportPusherRequest{})},
  };
  for (const auto& [method, arg] : left_out) {
    // The argument is already encoded, so raw() sends it without a second encoding. The calls
    // share one client, and each answer after the first shows that the earlier panic did not stop
    // the serving.
    auto r = c->call_raw(::tools::testing::test_ctx(), method, [&, a = arg](msgpack::Writer& w) { w.raw(a); });
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().what(), "panic recovery") << method;
  }
  EXPECT_TRUE(s.logged("panic recovered:  method GetRows not implemented"));

  MsTransportConnectRequest throwing{{{"host", "throw", {}}}};
  auto thrown = c->call<std::string>(::tools::testing::test_ctx(), "test.CheckConnection", throwing);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().what(), "panic recovery");
  EXPECT_TRUE(s.logged("panic recovered:  boom"));

  MsTransportConnectRequest failing{{{"host", "db", {}}}};
  auto failed = c->call<std::string>(::tools::testing::test_ctx(), "test.CheckConnection", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "cannot reach db");

  auto ok = c->call<std::string>(::tools::testing::test_ctx(), "test.CheckConnection", MsTransportConnectRequest{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "");
  auto info = c->call<MsTransportInfoResponse>(::tools::testing::test_ctx(), "test.Info", std::string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "2.0.0");
  EXPECT_FALSE(info->SysName);
}

TEST(MsServer, RegisteringTwiceOrListeningOnATakenPathEndsWithStatus1) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& s) { lines.push_back(s); };
  TempDir dir;
  RpcServer server(log);
  std::string taken = dir.file("taken.sock");
  // The temporary stream creates an empty file and closes it at the end of the statement; a path
  // that exists is enough for bind to fail.
  std::ofstream(taken) << "";
  EXPECT_EQ(MsListen(server, "unix", taken, "a", std::make_shared<OnlyInfo>(), log), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Listen rpc MS error:listen unix " + taken + ": bind: address already in use");
  // "a" is registered now; a second registration under the name fails before listening.
  EXPECT_EQ(MsListen(server, "unix", dir.file("other.sock"), "a", std::make_shared<OnlyInfo>(), log), 1);
  EXPECT_EQ(lines.back(), "rpc: service already defined: a");
}

namespace {
// The starting values "keep" and 7 are markers: a field that still holds one after BindFields was
// not written. visit pairs each key with the member it fills.
struct Settings {
  std::string Host = "keep";
  std::string Port = "keep";
  std::vector<std::string> Hosts;
  int Timeout = 7;
  std::string NoKey = "keep";
  template <class V>
  void visit(V& v) {
    v("host", Host);
    v("port", Port);
    v("hosts", Hosts);
    v("timeout", Timeout);
    v("", NoKey);
  }
};
}  // namespace

TEST(BindFields, FirstEntryWinsAndKindsDecide) {
  std::vector<FieldValue> values = {
      {"host", "first", {"m1"}}, {"host", "second", {}}, {"hosts", "not this", {"a", "b"}},
      {"timeout", "30", {}},     {"", "empty name", {}},
  };
  Settings s;
  ASSERT_TRUE(BindFields(values, &s));
  // A text field takes the entry's text and leaves its list {"m1"} aside; the later "host" entry
  // is ignored. Hosts below does the reverse and drops the text "not this".
  EXPECT_EQ(s.Host, "first");
  EXPECT_EQ(s.Port, "keep");  // no entry
  EXPECT_EQ(s.Hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Timeout, 7);           // neither text nor list of text
  EXPECT_EQ(s.NoKey, "empty name");  // the empty key matches an entry with the empty name

  // A null record and a type without visit give the same returned error; neither is a crash or a
  // compile error.
  Settings* none = nullptr;
  auto r = BindFields(values, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "invalid body type");
  int not_a_record = 0;
  auto r2 = BindFields(values, &not_a_record);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().what(), "invalid body type");
}

TEST(PluginProgram, StartedOnAnExistingSocketPathExits1) {
  TempDir dir;
  std::string path = dir.file("p-test.sock");
  std::ofstream(path) << "";
  std::string err = dir.file("stderr.txt");
  test_plugin::Child child(
      {test_plugin::plugin_path(), "run", "--network", "unix", "--address", path, "--name", "test-plugin"}, err);
  ASSERT_TRUE(child.started()) << test_plugin::plugin_path();
  auto code = child.wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  std::string text = test_plugin::read_file(err);
  EXPECT_NE(text.find("Register service:  test-plugin"), std::string::npos) << text;
  EXPECT_NE(text.find("Listen rpc MS error:listen unix " + path + ": bind: address already in use"), std::string::npos)
      << text;
}

TEST(PluginProgram, CommandLineOtherThanRunEndsAtOnce) {
  TempDir dir;
  // No arguments at all count as a request for help and exit 0, while an unknown command or flag
  // exits 1.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"serve"}, 1},
      {{"run", "--bogus", "x"}, 1},
      {{}, 0},
      {{"--help"}, 0},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> argv{test_plugin::plugin_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    test_plugin::Child child(argv, dir.file("err.txt"));
    ASSERT_TRUE(child.started());
    auto code = child.wait_exit(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, want) << (args.empty() ? "(none)" : args[0]);
  }
}
