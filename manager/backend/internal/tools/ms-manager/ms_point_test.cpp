/*
 * Tests MsPoint against live RPC servers, along with the map of handles and the line-prefixing
 * logger. Served runs a scripted plug-in on a thread of the test process, for caching, column
 * mapping and error wrapping. Live starts the test plug-in as a child process beside a push
 * server, so a load travels from LoadData through the plug-in and back to Collect over sockets.
 * Both fixtures wait until they can connect before a test body runs, and take their servers down
 * before joining the threads.
 */
#include "manager/backend/internal/tools/ms-manager/ms_point.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/backend/service/core_server.hpp"
#include "common/backend/service/ms_server.hpp"
#include "common/backend/service/records_json.hpp"
#include "common/backend/service/test-plugin/sample_rows.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/tools/ms-manager/prefix_logger.hpp"

using namespace manager::internal::tools::ms_manager;
using namespace std::chrono_literals;
using service::test_plugin::eventually;
using service::test_plugin::TempDir;
using ::tools::platform::fail;
using ::tools::platform::Result;
using ::tools::platform::Status;

namespace {

// A scripted plug-in: Info and GetColumns answer, the other operations fail with a text of their
// own, so a test can tell which handler an error came from.
class Plugin : public service::MsHandlers {
 public:
  // Atomic because the server side increments it while the test thread reads it.
  std::atomic<int> info_calls{0};
  service::MsTransportInfoResponse Info() override {
    ++info_calls;
    service::MsTransportInfoResponse r;
    r.Version = "1.1.0";
    r.Name = {{"en", "Fake"}};
    return r;
  }
  Status CheckConnection(service::MsTransportConnectRequest) override { return fail("refused"); }
  Result<service::MsTransportGetDSNResponse> GetDSN(service::MsTransportGetDSNRequest) override {
    return fail("no dsn");
  }
  Result<service::MsTransportDatasetListResponse> DatasetList(service::MsTransportDatasetListRequest) override {
    return fail("no list");
  }
  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest) override {
    using cache_connector::common::ColumnType;
    service::MsTransportGetColumnsResponse r;
    // The fields here are name, path, type and base type, an order that differs from
    // ColumnDescription, where the type comes before the path.
    r.Columns = {{"A", "src.a", "int", ColumnType::Number},
                 {"B", "src.b", "text", ColumnType::Text},
                 {"C", "src.c", "date", ColumnType::DateTime}};
    r.ProgressType = 2;
    return r;
  }
  Result<service::MsTransportGetRowsResponse> GetRows(service::MsTransportGetRowsRequest) override {
    return fail("relation \"t\" does not exist");
  }
  Status LoadData(service::MsTransportLoadDataRequest) override { return fail("cannot load"); }
};

// The members build on each other in this order: path needs dir, and the thread started in the
// constructor uses server, path and plugin.
struct Served {
  TempDir dir;
  std::string path = dir.file("p-fake.sock");
  std::shared_ptr<Plugin> plugin = std::make_shared<Plugin>();
  service::RpcServer server{[](const std::string&) {}};
  std::thread th;
  MsPoint point;
  Served() {
    // MsListen occupies this thread until the server is shut down, so the constructor can go on to
    // connect.
    th = std::thread(
        [this] { (void)service::MsListen(server, "unix", path, "fake", plugin, [](const std::string&) {}); });
    point.Name = "fake";
    point.Address = path;
    // The thread may not have bound the socket yet, so dialling is repeated until it works; the
    // client that connected is the one kept.
    EXPECT_TRUE(eventually([&] {
      auto c = service::RpcClient::dial("unix", path);
      if (c) point.set_client(*c);
      return bool(c);
    }));
  }
  ~Served() {
    // Has to come before the join, which would otherwise wait on a listener that is still serving.
    // Destroying the thread unjoined would end the process.
    server.shutdown();
    th.join();
  }
};

}  // namespace

TEST(MsPoint, InfoIsFetchedOnceAndCarriesThePluginName) {
  Served s;
  auto a = s.point.Info(::tools::testing::test_ctx());
  ASSERT_TRUE(a) << a.error().what();
  auto b = s.point.Info(::tools::testing::test_ctx());
  ASSERT_TRUE(b);
  // Two successful calls and one run of the handler: the second answer came from the cache.
  EXPECT_EQ(s.plugin->info_calls.load(), 1);
  // The handler leaves SysName unset, so this value can only come from the handle's own Name.
  EXPECT_EQ(b->SysName, "fake");
  nlohmann::json j = *b;
  EXPECT_EQ(j["sys_name"], "fake");
  EXPECT_EQ(j["version"], "1.1.0");
}

TEST(MsPoint, GetColumnsNumbersThePaths) {
  Served s;
  auto r = s.point.GetColumns(::tools::testing::test_ctx(), {}, {});
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->Columns.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->Columns[i].Path, fmt::format("col_{}", i));
    // For i = 1 this gives 'b' and so "src.b": the plug-in's path has moved to SourcePath, while
    // Path holds the generated name.
    EXPECT_EQ(r->Columns[i].SourcePath, std::string("src.") + static_cast<char>('a' + i));
  }
  EXPECT_EQ(r->Columns[2].FieldType, "date");
  EXPECT_EQ(r->Columns[2].BaseType, 2);
  EXPECT_EQ(r->ProgressType, 2);
  nlohmann::json j = *r;
  // JSON objects compare by key and value, so the order in which visit lists the fields plays no
  // part.
  EXPECT_EQ(j["columns"][1],
            (nlohmann::json{
                {"name", "B"}, {"field_type", "text"}, {"base_type", 0}, {"source_path", "src.b"}, {"path", "col_1"}}));
  EXPECT_EQ(j["progress_type"], 2);
}

TEST(MsPoint, FailuresAreWrappedAndSomeAreBadRequests) {
  Served s;
  struct Case {
    const char* what;
    ::tools::platform::Error err;
    // Whether a ServiceError is expected inside the error; if not, what is compared with the whole
    // error text.
    bool bad_request;
  };
  std::vector<Case> cases;
  cases.push_back({"ms_manager MsPoint CheckConnection Call failed: refused",
                   s.point.CheckConnection(::tools::testing::test_ctx(), {}).error(), false});
  cases.push_back({"ms_manager MsPoint GetDSN Call failed: no dsn",
                   s.point.GetDSN(::tools::testing::test_ctx(), {}).error(), false});
  cases.push_back({"ms_manager MsPoint DatasetList Call failed: no list",
                   s.point.DatasetList(::tools::testing::test_ctx(), {}, {}).error(), false});
  cases.push_back({"ms_manager MsPoint GetRows Call failed",
                   s.point.GetRows(::tools::testing::test_ctx(), {}, {}, 30, 0, "", 1).error(), true});
  cases.push_back(
      {"ms_manager MsPoint LoadData Call failed",
       s.point.LoadData(::tools::testing::test_ctx(), {}, {}, {}, "unix", "m.sock", "CORE", "tok", 1000).error(),
       true});
  for (const auto& c : cases) {
    // Yields null when the error holds no ServiceError, which is what the plainly wrapped
    // operations must show.
    auto* se = c.err.find<::tools::server_errors::ServiceError>();
    if (!c.bad_request) {
      EXPECT_EQ(c.err.what(), c.what);
      EXPECT_EQ(se, nullptr);
      continue;
    }
    ASSERT_NE(se, nullptr) << c.what;
    EXPECT_EQ(se->HttpCode, 400);
    EXPECT_EQ(se->Type, "bad request");
    EXPECT_EQ(se->Title, "Bad request");
    // The message names just the failed operation; the plug-in's own text is kept apart in
    // SourceError, checked below.
    EXPECT_EQ(se->Message, c.what);
  }
  // The text holds no connection string, so it has to come through the redaction in call
  // unchanged, quotes included.
  auto rows = s.point.GetRows(::tools::testing::test_ctx(), {}, {}, 30, 0, "", 1);
  EXPECT_EQ(rows.error().find<::tools::server_errors::ServiceError>()->SourceError->what(),
            "relation \"t\" does not exist");

  // A closed client fails at once, and nothing is cached by a failed Info.
  s.point.client()->close();
  // No Info has succeeded on this handle before, so the call must go to the closed client; with a
  // filled cache it would have succeeded.
  auto info = s.point.Info(::tools::testing::test_ctx());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().what(), "ms_manager MsPoint Info Call failed: connection is shut down");
  EXPECT_FALSE(s.point.cache_info());
  // A null client takes the early exit in call, so an error comes back instead of a null
  // dereference.
  s.point.set_client(nullptr);
  EXPECT_FALSE(s.point.GetDSN(::tools::testing::test_ctx(), {}));
}

TEST(InstancesSyncMap, StoreLoadDeleteFromManyThreads) {
  InstancesSyncMap m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // t * 200 is a multiple of 50, so the name depends on i alone: all eight threads walk
        // through p0 to p49 in the same order and meet on the same entries.
        std::string name = fmt::format("p{}", (t * 200 + i) % 50);
        auto p = std::make_shared<MsPoint>();
        p->Name = name;
        m.Store(name, p);
        auto got = m.Load(name);
        // Another thread may delete the name between Store and Load, so null is allowed here; a
        // handle that is found must carry the name it was looked up by.
        if (got) {
          EXPECT_EQ(got->Name, name);
        }
        if (i % 3 == 0) m.Delete(name);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Load("missing"), nullptr);
  m.Store("x", std::make_shared<MsPoint>());
  EXPECT_NE(m.Load("x"), nullptr);
  m.Delete("x");
  EXPECT_EQ(m.Load("x"), nullptr);
}

TEST(PrefixLogger, PrefixesEveryLineOnceAcrossWrites) {
  std::string out;
  PrefixLogger p(
      [&](std::string_view s) {
        out += s;
        return PrefixLogger::WriteResult{s.size(), {}};
      },
      "P");
  // The count covers the caller's three bytes and leaves out the added prefix, so a copier
  // comparing it with its input sees a full write.
  ASSERT_EQ(*p.Write("a\nb"), 3u);
  // Continues the line left open by "b", so no second prefix appears and the two writes give "P
  // bc".
  ASSERT_EQ(*p.Write("c\n"), 2u);
  EXPECT_EQ(out, "P a\nP bc\n");

  // A failing writer is reported only when it claims more than the input; otherwise the copier goes on.
  PrefixLogger quiet(
      [](std::string_view) {
        return PrefixLogger::WriteResult{0, ::tools::platform::Error("full")};
      },
      "P");
  // The writer claimed 0 bytes, not more than the 2 of input, so its error is not passed on.
  EXPECT_TRUE(quiet.Write("x\n"));
  PrefixLogger loud(
      [](std::string_view s) {
        // With its prefix the line is "P x" and a newline, 4 bytes against 2 of input; claiming
        // all of it exceeds the input, so this error does come out.
        return PrefixLogger::WriteResult{s.size(), ::tools::platform::Error("full")};
      },
      "P");
  auto r = loud.Write("x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "ms_manager PrefixLogger Write Write failed: full");
}

namespace {
// Stands in for the manager's receiving end: it keeps each pushed chunk and answers true when the
// plug-in should send no more.
class Collect : public service::CoreHandlers {
 public:
  Result<bool> PushData(service::CoreTransportPushDataRequest req) override {
    std::lock_guard l(m);
    chunks.push_back(std::move(req));
    // Reads Complete from the stored chunk because req has just been moved from. The lock is still
    // held, so back() is the chunk added by this call.
    return stop_after_first || chunks.back().Complete;
  }
  std::mutex m;
  std::vector<service::CoreTransportPushDataRequest> chunks;
  // Read by the server side during a load and not locked by the test, so it has to be set before
  // LoadData is called.
  bool stop_after_first = false;
  std::size_t count() {
    std::lock_guard l(m);
    return chunks.size();
  }
};

// The test plug-in's process and the manager's push server, both on sockets in one folder.
struct Live {
  // Declared first and so destroyed last, after everything that uses the sockets in it.
  TempDir dir;
  std::string plugin_sock = dir.file("p-test-plugin.sock");
  std::string manager_sock = dir.file("MANAGER.sock");
  std::shared_ptr<Collect> collect = std::make_shared<Collect>();
  service::RpcServer push_server{[](const std::string&) {}};
  std::thread push_thread;
  std::unique_ptr<service::test_plugin::Child> child;
  MsPoint point;

  Live() {
    std::atomic<bool> up{false};
    push_thread = std::thread([&] {
      service::CoreListenOptions o;
      o.server = &push_server;
      o.exit_on_listen_failure = false;
      o.on_listening = [&] { up = true; };
      (void)service::CoreListen(
          "unix", manager_sock, "CORE", collect, [](const std::string&) {}, o);
    });
    // The child is started after the push server is listening, so the manager's socket exists
    // before a load can push to it.
    EXPECT_TRUE(eventually([&] { return up.load(); }));
    child = std::make_unique<service::test_plugin::Child>(
        std::vector<std::string>{service::test_plugin::plugin_path(), "run", "--network", "unix", "--address",
                                 plugin_sock, "--name", "test-plugin"},
        dir.file("plugin.err"));
    point.Name = "test-plugin";
    point.Address = plugin_sock;
    // The connection succeeds once the child has bound its socket; if that takes over ten seconds,
    // the file given to Child is printed to help explain why.
    EXPECT_TRUE(eventually(
        [&] {
          auto c = service::RpcClient::dial("unix", plugin_sock);
          if (c) point.set_client(*c);
          return bool(c);
        },
        10s))
        << service::test_plugin::read_file(dir.file("plugin.err"));
  }
  ~Live() {
    // The plug-in goes first, so it is no longer pushing when its receiver closes; the shutdown
    // then lets CoreListen return and the join finish.
    child.reset();
    push_server.shutdown();
    push_thread.join();
  }
};
}  // namespace

TEST(PluginProcess, LoadPushesEveryChunkInOrderThroughTheManagersSocket) {
  Live live;
  ASSERT_TRUE(live.point.client());
  // 2500 rows at a limit of 1000 per chunk make three chunks of 1000, 1000 and 500.
  auto st = live.point.LoadData(::tools::testing::test_ctx(), {}, {{"rows", "2500", {}}}, {}, "unix", live.manager_sock,
                                "CORE", "tok", 1000);
  ASSERT_TRUE(st) << st.error().what();
  // Success of LoadData does not mean that the rows have arrived, so the test waits for the third
  // chunk.
  ASSERT_TRUE(eventually([&] { return live.collect->count() == 3; }, 10s));
  // Held to the end because c refers to the live vector. count() locks the same mutex and must not
  // be called from here on.
  std::lock_guard l(live.collect->m);
  const auto& c = live.collect->chunks;
  EXPECT_EQ(c[0].Rows.size(), 1000u);
  EXPECT_EQ(c[1].Rows.size(), 1000u);
  EXPECT_EQ(c[2].Rows.size(), 500u);
  EXPECT_FALSE(c[0].Complete);
  EXPECT_TRUE(c[2].Complete);
  EXPECT_EQ(c[2].ProgressCurrent, 2500);
  EXPECT_EQ(c[1].Token, "tok");
  // Rows count from zero across chunks: the second chunk opens with row 1000 and the last one
  // closes with row 2499, so none is lost or repeated at these borders.
  EXPECT_EQ(c[1].Rows[0], service::test_plugin::sample_row(1000));
  EXPECT_EQ(c[2].Rows.back(), service::test_plugin::sample_row(2499));
}

TEST(PluginProcess, StopEndsTheLoadAndCallsOfOneInstanceRunTogether) {
  Live live;
  // Makes Collect answer true to the first chunk although it is not the complete one.
  live.collect->stop_after_first = true;
  ASSERT_TRUE(live.point.LoadData(::tools::testing::test_ctx(), {}, {{"rows", "5000", {}}}, {}, "unix",
                                  live.manager_sock, "CORE", "t", 1000));
  ASSERT_TRUE(eventually([&] { return live.collect->count() == 1; }, 10s));
  // 5000 rows would fill five chunks; the pause gives a second one time to turn up before the
  // count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(live.collect->count(), 1u);

  // A slow call does not hold up a quick one on the same client.
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    // The connect field sleep_ms holds this call in the plug-in for 1.5 seconds.
    auto r = live.point.GetRows(::tools::testing::test_ctx(), {{"sleep_ms", "1500", {}}}, {}, 5, 0, "", 1);
    EXPECT_TRUE(r);
    slow_done = true;
  });
  // Gives the slow call a head start so that it is already waiting when the quick one is sent,
  // with about 1.4 seconds still to go.
  std::this_thread::sleep_for(100ms);
  auto quick =
      live.point.GetRows(::tools::testing::test_ctx(), {}, {{"rows", "3", {}}}, 10, 0, "id", service::kSortDesc);
  ASSERT_TRUE(quick) << quick.error().what();
  // The quick reply arrived while the slow call was pending, so replies on one client need not
  // come in the order of the requests.
  EXPECT_FALSE(slow_done.load());
  ASSERT_EQ(quick->Rows.size(), 3u);
  // Three rows with ids 0 to 2, sorted by id descending, put 2 first.
  EXPECT_EQ(quick->Rows[0].at("id"), service::Value(2));
  EXPECT_EQ(quick->Total, 3);
  slow.join();

  // Operations the plug-in leaves out answer "panic recovery"; it keeps serving.
  auto left_out = live.point.client()->call<std::string>(::tools::testing::test_ctx(), "test-plugin.SendMessage",
                                                         service::MsTransportPusherRequest{});
  ASSERT_FALSE(left_out);
  EXPECT_EQ(left_out.error().what(), "panic recovery");
  // Goes over the same client as the failed operation, so success shows that both the process and
  // the connection outlived it.
  auto info = live.point.Info(::tools::testing::test_ctx());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->SysName, "test-plugin");
}
