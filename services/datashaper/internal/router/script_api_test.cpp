// The script API served on a loopback port over real Python daemons: the manager's client, the error
// answers, the port table, the idle collector, the sandbox and the module token.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/process/process.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/testing/env.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "services/datashaper/config/config.hpp"
#include "services/datashaper/internal/python-script-use-case/use_case.hpp"
#include "services/datashaper/internal/router/router.hpp"

namespace services::datashaper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Prefers the interpreter of the build tree's virtual environment when KV_SOURCE_DIR is set and
// that file exists; otherwise the system's own is used, which must then have whatever modules the
// daemon code imports.
std::string python() {
  if (const char* src = std::getenv("KV_SOURCE_DIR")) {
    fs::path venv = fs::path(src) / "build/third/datashaper-venv/bin/python";
    if (fs::exists(venv)) return venv.string();
  }
  return "/usr/bin/python3";
}

// Polls for up to 2 s (200 times 10 ms). An ended process keeps its /proc entry until its parent
// has reaped it, so true means killed and reaped, not just killed.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The service's components on a loopback port, with short intervals and a port range of its own.
struct Datashaper {
  // Builds the whole chain from router to daemon in dependency order. adjust may change the
  // service options; token is what the script routes ask for; max_answer_bytes, 64 MiB unless
  // given, bounds a daemon's answer as the client reads it.
  explicit Datashaper(std::function<void(py_script_service::Options&)> adjust = {}, std::string token = "",
                      std::size_t max_answer_bytes = 64 << 20) {
    log->set_output(out);
    log->set_level(tools::logging::Level::Debug);
    py_script_service::Options o;
    o.python_path = python();
    o.daemon_code = config::Config().PythonDaemonCode;
    o.port_range_min = tools::testing::free_port_block(20);
    // The service counts both ends of the range, so 20 ports need +19: a block from 20000 on ends
    // at 20019.
    o.port_range_max = o.port_range_min + 19;
    o.no_port_sleep = 50ms;
    o.memory_limit_bytes = 512ull << 20;
    // Runs after the defaults are in, so a test can build on them, as those that set
    // port_range_max from the port_range_min chosen above.
    if (adjust) adjust(o);
    tools::http_client::ClientSettings cs;
    // The daemons listen on loopback; a proxy set in the environment would catch the requests
    // meant for them.
    cs.proxy_from_environment = false;
    daemon_http = std::make_shared<tools::http_client::Client>(cs);
    scripts =
        std::make_shared<py_script_service::Service>(o, py_script_client::NewClient(daemon_http, max_answer_bytes),
                                                     timers, log, std::make_shared<tools::platform::SystemClock>());
    tools::rest_service::Options ro;
    ro.log_unhandled = [l = log](const tools::platform::Error& e) { l->error(e.what()); };
    handler = std::make_unique<python_script::Handler>(python_script_use_case::NewUseCase(scripts),
                                                       tools::rest_service::NewRestService(ro));
    router::RegisterHandlers(engine, *handler, token, "1.1.0", log);
    server = std::make_unique<tools::http::testing::TestServer>(engine);
  }

  // A request straight to the API: (status, body as JSON or null).
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            tools::http_client::Headers headers = {}) {
    auto r = http.send(tools::platform::Ctx(), method, server->url(path), body, "application/json", headers);
    if (!r) return {0, json()};
    // Parsing with exceptions off turns an empty or non-JSON body into a discarded value instead
    // of ending the test.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. An error answer
  // without a uid gives an empty string, so the caller goes on with an unknown uid.
  std::string open(const std::string& code) {
    auto [st, j] = call("POST", "/api/v1/py-script", json{{"pyCode", code}}.dump());
    EXPECT_EQ(st, 200) << j.dump();
    return j.value("uid", "");
  }
  std::pair<int, json> exec(const std::string& uid, const json& body) {
    return call("POST", "/api/v1/py-script/" + uid, body.dump());
  }

  // Members are destroyed from the bottom up, and the order matters: the server stops first, then
  // the engine goes, then the handler its routes point to, then the service, which holds a
  // reference to timers.
  std::shared_ptr<tools::logging::MemoryWriter> out = std::make_shared<tools::logging::MemoryWriter>();
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  tools::platform::TimerService timers;
  std::shared_ptr<tools::http_client::Client> daemon_http;
  std::shared_ptr<py_script_service::Service> scripts;
  std::unique_ptr<python_script::Handler> handler;
  tools::http::Engine engine;
  tools::http_client::Client http = tools::http::testing::no_redirect_client();
  std::unique_ptr<tools::http::testing::TestServer> server;
};

// Goes the way another service would: through the client and a gateway that forwards to this
// server, with 3000 calls on one script in three chunks.
TEST(ScriptApi, ManagersClientOpensCallsChunksAndCloses) {
  Datashaper ds;
  namespace gt = tools::remote::gateway_client::testing;
  gt::FakeGateway gw;
  gw.set("datashaper", ds.server->url(""));
  auto client = tools::remote::datashaper_client::NewClient(
      gt::TestHTTP(30s), gt::TestGatewayClient(gw, gt::TestHTTP()), "manager", gt::FastOptions());
  tools::platform::Ctx ctx;
  auto open = client->OpenScript(ctx, "def main(a, b):\n    return a + b\n");
  ASSERT_TRUE(open) << open.error().what();
  EXPECT_EQ(open->uid.size(), 36u);
  for (int chunk = 0; chunk < 3; ++chunk) {
    std::vector<std::vector<json>> args;
    // Arguments encode their place: chunk 2, item 7 sends 2007 and 0.5 and must get 2007.5, so a
    // result that is swapped or belongs to another chunk shows.
    for (int i = 0; i < 1000; ++i) args.push_back({chunk * 1000 + i, 0.5});
    auto r = client->ExecScript(ctx, open->uid, "main", args);
    ASSERT_TRUE(r) << r.error().what();
    ASSERT_EQ(r->size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ((*r)[i].error, "");
      ASSERT_DOUBLE_EQ((*r)[i].result.get<double>(), chunk * 1000 + i + 0.5);
    }
  }
  ASSERT_TRUE(client->CloseScript(ctx, open->uid));
  EXPECT_EQ(ds.scripts->open_scripts(), 0u);
  // The uid left the registry with the close, so the lookup in ExecScript fails with 404 before
  // any daemon is contacted.
  auto again = client->ExecScript(ctx, open->uid, "main", {{1, 2}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "ExecScript return status code: 404 Not Found");
}

// Runs a table of requests against one script. Cases share its daemon and run in the order
// written, so a case that ended the daemon would make the later ones fail too.
TEST(ScriptApi, Answers) {
  Datashaper ds;
  // In odd the values are wrapped in lambdas so that just the chosen one is built; a plain dict
  // would run deep(100000) for each kind. shaped returns an object with an error member of its
  // own, which must come back as a result and not as a failure.
  std::string uid = ds.open(
      "K = 5\n"
      "def main(a, b):\n    return (a, b)\n"
      "def fails(x):\n    return 1 / x\n"
      "def shaped():\n    return {'error': None}\n"
      "def scaled(x):\n    return x * K\n"
      "def twice(x):\n    return scaled(scaled(x))\n"
      "def fact(n):\n    return 1 if n < 2 else n * fact(n - 1)\n"
      "def deep(n):\n    x = []\n    for i in range(n):\n        x = [x]\n    return x\n"
      "def odd(kind):\n"
      "    return {'set': lambda: {1}, 'bytes': lambda: b'x', 'nan': lambda: float('nan'), 'function': lambda: odd,\n"
      "            'deep': lambda: deep(100000), 'too deep': lambda: deep(300), 'fine': lambda: [1]}[kind]()\n"
      "def ends(kind):\n"
      "    raise {'exit': SystemExit, 'interrupt': KeyboardInterrupt, 'generator': GeneratorExit}[kind]()\n");
  // A failed item has the exception's text and a null result; a good one has an empty error.
  auto failed = [](std::string error) { return json{{"error", error}, {"result", nullptr}}; };
  struct Case {
    std::string name, method, path;
    json body;
    int status;
    json want;  // the answer, or the members it must hold
  };
  // Each entry of args is the argument list of one call and yields one entry of results, in the
  // same order, so an empty args gives empty results. twice multiplies by K two times: 1 becomes
  // 5, then 25; 2 becomes 10, then 50. fact(5) is 120. A failing item leaves the answer at 200 and
  // its neighbours intact, while a malformed request or a script that does not load gives 400.
  std::vector<Case> cases = {
      // First: the daemon lives on to answer the cases after it.
      {"exceptions that end an interpreter end their item only",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "ends"}, {"args", {{"exit"}, {"interrupt"}, {"generator"}}}},
       200,
       {{"results", {failed("SystemExit"), failed("KeyboardInterrupt"), failed("GeneratorExit")}}}},
      {"functions see the script's top-level names",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "twice"}, {"args", {{1}, {2}}}},
       200,
       {{"results", {{{"error", ""}, {"result", 25}}, {{"error", ""}, {"result", 50}}}}}},
      {"recursion",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "fact"}, {"args", {{5}}}},
       200,
       {{"results", {{{"error", ""}, {"result", 120}}}}}},
      {"results JSON cannot carry fail their own items",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "odd"}, {"args", {{"set"}, {"bytes"}, {"nan"}, {"function"}, {"deep"}, {"too deep"}, {"fine"}}}},
       200,
       {{"results",
         {failed("Object of type set is not JSON serializable"),
          failed("Object of type bytes is not JSON serializable"),
          failed("Out of range float values are not JSON compliant"),
          failed("Object of type function is not JSON serializable"),
          failed("maximum recursion depth exceeded while encoding a JSON object"),
          failed("the result is nested deeper than 253 levels"),
          {{"error", ""}, {"result", {1}}}}}}},
      {"the sandbox's own names are not functions of the script",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "_getattr_"}, {"args", {{"abc", "upper"}}}},
       200,
       {{"results", {failed("'_getattr_'")}}}},
      {"two calls in order",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "main"}, {"args", {{1, 2}, {3, 4}}}},
       200,
       {{"results", {{{"error", ""}, {"result", {1, 2}}}, {{"error", ""}, {"result", {3, 4}}}}}}},
      {"empty args",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "main"}, {"args", json::array()}},
       200,
       {{"results", json::array()}}},
      {"one call raises",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "fails"}, {"args", {{0}, {2}}}},
       200,
       {{"results", {{{"error", "division by zero"}, {"result", nullptr}}, {{"error", ""}, {"result", 0.5}}}}}},
      {"a result with an error member of its own",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "shaped"}, {"args", {json::array()}}},
       200,
       {{"results", {{{"error", ""}, {"result", {{"error", nullptr}}}}}}}},
      {"missing function per item",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "nope"}, {"args", {{1}, {2}}}},
       200,
       {{"results", {{{"error", "'nope'"}, {"result", nullptr}}, {{"error", "'nope'"}, {"result", nullptr}}}}}},
      {"args null",
       "POST",
       "/api/v1/py-script/" + uid,
       {{"function", "main"}, {"args", nullptr}},
       400,
       {{"code", "bad request"}, {"title", "Bad request"}, {"message", "bad arguments"}}},
      {"args missing", "POST", "/api/v1/py-script/" + uid, {{"function", "main"}}, 400, {{"message", "bad arguments"}}},
      {"unknown uid on call",
       "POST",
       "/api/v1/py-script/no-such-uid",
       {{"function", "main"}, {"args", {{1, 2}}}},
       404,
       {{"code", "not found"}, {"httpCode", 404}, {"title", ""}, {"message", "daemon not found by uid: no-such-uid"}}},
      {"unknown uid on close",
       "DELETE",
       "/api/v1/py-script/no-such-uid",
       nullptr,
       404,
       {{"message", "daemon not found by uid: no-such-uid"}}},
      {"bad script",
       "POST",
       "/api/v1/py-script",
       {{"pyCode", "def main(:\n"}},
       400,
       {{"code", "bad request"}, {"message", "bad script"}, {"error", "invalid syntax (<inline>, line 1)"}}},
      {"top level raises",
       "POST",
       "/api/v1/py-script",
       {{"pyCode", "x = 1 / 0\n"}},
       400,
       {{"message", "bad script"}, {"error", "division by zero"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, j] = ds.call(c.method, c.path, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(st, c.status) << j.dump();
    // Results are compared whole, so an extra member would fail. Error answers are checked just
    // for the members the case names; a missing one reads as null and fails the comparison.
    if (c.want.contains("results")) {
      EXPECT_EQ(j, c.want);
    } else {
      for (auto& [k, v] : c.want.items()) EXPECT_EQ(j.value(k, json()), v) << k << " in " << j.dump();
    }
  }
  // The bad scripts' daemons are gone: only the first script is open.
  EXPECT_EQ(ds.scripts->open_scripts(), 1u);
  // A closed uid is forgotten, so closing it a second time is a 404 and not a repeated success.
  auto [st, j] = ds.call("DELETE", "/api/v1/py-script/" + uid);
  EXPECT_EQ(st, 200);
  auto [st2, j2] = ds.call("DELETE", "/api/v1/py-script/" + uid);
  EXPECT_EQ(st2, 404);
  EXPECT_EQ(tools::process::live_children(), 0u);
}

TEST(ScriptApi, NoFreePortAfterFiveAttempts) {
  // A range of two ports, which the first two scripts use up.
  Datashaper ds([](py_script_service::Options& o) { o.port_range_max = o.port_range_min + 1; });
  std::string a = ds.open("def main():\n    return 1\n");
  std::string b = ds.open("def main():\n    return 2\n");
  EXPECT_EQ(ds.scripts->free_ports(), 0u);
  // take() fails five times with a pause of 50 ms after each, so this answer needs about 250 ms.
  auto [st, j] = ds.call("POST", "/api/v1/py-script", json{{"pyCode", "def main():\n    return 3\n"}}.dump());
  EXPECT_EQ(st, 500);
  EXPECT_EQ(j.value("title", ""), "Unhandled error");
  // The toolkit's 500 answer keeps the chain out of the body; the log holds it.
  EXPECT_NE(
      ds.out->text().find(
          "python_script_use_case useCase OpenScript PyDaemonRun failed: cant run python daemon. too many attempts"),
      std::string::npos);
  // Attempts count from 0, so the fifth and last logs try: 4.
  EXPECT_EQ(ds.out->text().find("try: 4") != std::string::npos, true);
  // Closing one gives its port back: the next open succeeds.
  EXPECT_EQ(ds.call("DELETE", "/api/v1/py-script/" + a).first, 200);
  std::string c = ds.open("def main():\n    return 3\n");
  EXPECT_EQ(ds.exec(c, {{"function", "main"}, {"args", {json::array()}}}).second["results"][0]["result"], 3);
  EXPECT_EQ(ds.exec(b, {{"function", "main"}, {"args", {json::array()}}}).second["results"][0]["result"], 2);
}

TEST(ScriptApi, IdleScriptsAreCollected) {
  Datashaper ds([](py_script_service::Options& o) {
    o.idle_ttl = 1s;
    o.gc_period = 100ms;
  });
  auto [ctx, cancel] = tools::platform::Ctx().with_cancel();
  // Declared after ds, so the thread is joined before the service is destroyed. The join waits for
  // RunGC, which returns once cancel() at the end of the test has ended ctx.
  std::jthread gc([&, ctx = ctx] { ds.scripts->RunGC(ctx); });
  std::string idle = ds.open("def main():\n    return 1\n");
  std::string busy = ds.open("def main():\n    return 2\n");
  // Taken now because daemon() returns null once the script has been collected.
  pid_t idle_pid = ds.scripts->daemon(idle)->pid();
  std::size_t free_before = ds.scripts->free_ports();
  // Eight rounds of 200 ms last at least 1.6 s, past the 1 s idle time. A call moves busy's
  // deadline to 1 s from then, so it stays, while idle's deadline passes midway and one of the
  // sweeps, 100 ms apart, takes it.
  for (int i = 0; i < 8; ++i) {  // keeps calling one script for longer than the idle time
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ds.exec(busy, {{"function", "main"}, {"args", {json::array()}}}).first, 200);
  }
  auto [st, j] = ds.exec(idle, {{"function", "main"}, {"args", {json::array()}}});
  EXPECT_EQ(st, 404);
  EXPECT_EQ(j.value("message", ""), "daemon not found by uid: " + idle);
  EXPECT_NE(ds.out->text().find("Time to kill unused daemon: " + idle), std::string::npos);
  EXPECT_TRUE(process_gone(idle_pid));
  // Both scripts were open when free_before was read; exactly one port has come back since.
  EXPECT_EQ(ds.scripts->free_ports(), free_before + 1);
  cancel();
}

TEST(ScriptApi, SandboxRefusesAndLimits) {
  // A secret of the service's own environment.
  tools::testing::ScopedEnv token("KESTROVANE_DATASHAPER_MODULE_TOKEN", "tok-5c1e-secret");
  Datashaper ds([](py_script_service::Options& o) {
    o.call_timeout = 3s;
    o.memory_limit_bytes = 384ull << 20;
  });
  std::string calm = ds.open("def main(a):\n    return a * 2\n");
  // A second script that does nothing odd: 21 must still come back as 42 after the other daemon
  // has been killed.
  auto calm_ok = [&] {
    auto [st, j] = ds.exec(calm, {{"function", "main"}, {"args", {{21}}}});
    return st == 200 && j["results"][0]["result"] == 42;
  };

  // A daemon's environment is its own: nothing of the service's reaches it.
  {
    // Linux shows a process's initial environment here as entries ended by NUL bytes, which is why
    // getline splits on them. Comparing the whole list catches an extra variable as well as a
    // missing one.
    std::ifstream in("/proc/" + std::to_string(ds.scripts->daemon(calm)->pid()) + "/environ");
    std::vector<std::string> env;
    for (std::string entry; std::getline(in, entry, '\0');) env.push_back(entry);
    EXPECT_EQ(env, py_script_service::DaemonEnvironment());
  }

  // Refused when the script loads.
  struct Load {
    std::string name, code, error;
    std::string message = "bad script";
  };
  // The length 7 in the last case is needed: built from the literal alone, the string would stop
  // at its NUL and hold just x = 1.
  for (const auto& c : std::vector<Load>{
           {"import os", "import os\n", "__import__ not found"},
           {"network", "import socket\n", "__import__ not found"},
           {"from import", "from os import system\n", "__import__ not found"},
           {"dunder escape", "x = ().__class__.__bases__\n",
            "is an invalid attribute name because it starts with \"_\""},
           {"traceback",
            "def tb():\n    try:\n        1 / 0\n    except Exception as e:\n        return e.__traceback__\n",
            "\"__traceback__\" is an invalid attribute name because it starts with \"_\""},
           // Refused by the request binding before any daemon starts.
           {"null byte", std::string("x = 1\0\n", 7), "a NUL byte in the text of OpenScriptRequest.pyCode",
            "received unexpected data types"},
       }) {
    SCOPED_TRACE(c.name);
    std::size_t free_before = ds.scripts->free_ports();
    auto [st, j] = ds.call("POST", "/api/v1/py-script", json{{"pyCode", c.code}}.dump());
    EXPECT_EQ(st, 400);
    EXPECT_EQ(j.value("message", ""), c.message);
    EXPECT_NE(j.value("error", "").find(c.error), std::string::npos) << j.dump();
    EXPECT_EQ(ds.scripts->free_ports(), free_before);  // its daemon was killed and its port freed
  }

  // Refused inside a call: a clear error for that item, the daemon goes on.
  std::string code =
      "def read():\n    return open('/etc/passwd').read()\n"
      "def frames():\n    g = (i for i in [1])\n    return g.gi_frame.f_globals\n"
      "def code():\n    g = (i for i in [1])\n    return g.gi_code\n"
      "def viaget():\n    g = (i for i in [1])\n    return getattr(g, 'gi_frame')\n"
      // Format fields read attributes and items past the guards: from a function to the daemon's globals.
      "def on_class():\n    return str.format('{0.__globals__[_getattr_].__globals__[SECRET]}', lambda: 0)\n"
      "def on_value():\n    return '{0.__globals__}'.format(lambda: 0)\n"
      "def in_spec():\n    return '{0:{1.__globals__}}'.format(1, lambda: 0)\n"
      "def by_map():\n    return '{f.__globals__}'.format_map({'f': lambda: 0})\n"
      "def map_on_class():\n    return str.format_map('{m[k]}', {'m': {'k': 1}})\n"
      "def plain():\n    return ['{} {x}'.format(1, x=2), str.format('{0!r:>{1}}', 'a', 5), '{a}'.format_map({'a': "
      "3})]\n"
      "def main():\n    return 1\n"
      "def hog():\n    x = []\n    while True:\n        x.append(' ' * 1000000)\n"
      "def forever():\n    while True:\n        pass\n";
  // Loading succeeds: function bodies do not run yet, gi_frame and gi_code lack the leading
  // underscore refused at load, and the dunder names sit inside strings. plain checks what must go
  // on working: the repr of 'a' is 3 characters, padded on the left to width 5, hence two spaces
  // before it.
  auto [st, j] = ds.call("POST", "/api/v1/py-script", json{{"pyCode", code}}.dump());
  ASSERT_EQ(st, 200) << j.dump();
  std::string uid = j["uid"];
  // Kept for after the time-out, when the uid no longer leads to the daemon.
  pid_t pid = ds.scripts->daemon(uid)->pid();
  const std::string field_access = "attribute and item access in format fields is not allowed";
  struct Call {
    std::string function, error;
    json args;
  };
  // The calls go to one daemon in turn. hog comes last: it runs into the 384 MiB limit, gets
  // MemoryError as its item's error, and the same process must still answer plain and main
  // afterwards.
  for (const auto& c : std::vector<Call>{
           {"read", "name 'open' is not defined", {json::array()}},
           {"frames", "access to attribute 'gi_frame' is not allowed", {json::array()}},
           {"code", "access to attribute 'gi_code' is not allowed", {json::array()}},
           {"viaget", "name 'getattr' is not defined", {json::array()}},
           {"on_class", field_access, {json::array()}},
           {"on_value", field_access, {json::array()}},
           {"in_spec", field_access, {json::array()}},
           {"by_map", field_access, {json::array()}},
           {"map_on_class", field_access, {json::array()}},
           {"hog", "MemoryError", {json::array()}},
       }) {
    SCOPED_TRACE(c.function);
    auto [cst, cj] = ds.exec(uid, {{"function", c.function}, {"args", c.args}});
    ASSERT_EQ(cst, 200) << cj.dump();
    EXPECT_EQ(cj["results"][0]["result"], nullptr);
    EXPECT_EQ(cj["results"][0]["error"], c.error);
  }
  // Plain fields still format.
  EXPECT_EQ(ds.exec(uid, {{"function", "plain"}, {"args", {json::array()}}}).second["results"][0],
            json({{"error", ""}, {"result", {"1 2", "  'a'", "3"}}}));
  EXPECT_EQ(ds.exec(uid, {{"function", "main"}, {"args", {json::array()}}}).second["results"][0]["result"], 1);

  // A call past the time limit: 400 naming the limit, that daemon killed and reaped, its port freed.
  std::size_t free_before = ds.scripts->free_ports();
  // The loop never yields an answer, so after 3 s ExecScript finds its own limit passed while the
  // caller still waits, kills the daemon and drops the uid from the registry.
  auto [fst, fj] = ds.exec(uid, {{"function", "forever"}, {"args", {json::array()}}});
  EXPECT_EQ(fst, 400);
  EXPECT_EQ(fj.value("message", ""), "bad arguments");
  EXPECT_EQ(fj.value("error", ""), "script call exceeded the time limit of 3s");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(ds.scripts->free_ports(), free_before + 1);
  EXPECT_EQ(ds.exec(uid, {{"function", "main"}, {"args", {json::array()}}}).first, 404);
  EXPECT_TRUE(calm_ok());

  ds.scripts->CloseAll();
  EXPECT_EQ(tools::process::live_children(), 0u);
}

// Small limits make the bounds quick to reach: 2 s for a load, two open scripts, and answers of 1
// << 20 = 1048576 bytes.
TEST(ScriptApi, BoundsOfLoadsOpenScriptsAndAnswers) {
  Datashaper ds(
      [](py_script_service::Options& o) {
        o.init_timeout = 2s;
        o.max_open_scripts = 2;
      },
      "", 1 << 20);
  std::size_t all_ports = ds.scripts->free_ports();

  // A top level that never ends: refused at its own limit, its daemon killed.
  auto [st, j] = ds.call("POST", "/api/v1/py-script", json{{"pyCode", "while True:\n    pass\n"}}.dump());
  EXPECT_EQ(st, 400) << j.dump();
  EXPECT_EQ(j.value("message", ""), "bad script");
  EXPECT_EQ(j.value("error", ""), "script load exceeded the time limit of 2s");
  // InitScript killed the daemon and left it registered; the use case then closed the uid, which
  // calls Kill again. The port is still handed back one time, so the count below matches the
  // start.
  EXPECT_EQ(ds.scripts->open_scripts(), 0u);
  EXPECT_EQ(ds.scripts->free_ports(), all_ports);

  // An answer past the bound is refused as it arrives; the daemon goes on.
  std::string big = ds.open("def text(n):\n    return 'x' * n\n");
  // 2 << 20 asks for 2097152 characters, twice the bound.
  auto [bst, bj] = ds.exec(big, {{"function", "text"}, {"args", {{2 << 20}}}});
  EXPECT_EQ(bst, 400) << bj.dump();
  EXPECT_EQ(bj.value("message", ""), "bad arguments");
  EXPECT_NE(bj.value("error", "").find("the script's answer is larger than 1048576 bytes"), std::string::npos)
      << bj.dump();
  // An oversized answer is not a time-out and the daemon still runs, so ExecScript keeps it
  // registered.
  EXPECT_EQ(ds.exec(big, {{"function", "text"}, {"args", {{3}}}}).second["results"][0]["result"], "xxx");

  // Open scripts are capped: one more is answered 429 until one closes.
  std::string second = ds.open("def main():\n    return 2\n");
  std::string body = json{{"pyCode", "def main():\n    return 3\n"}}.dump();
  auto [cst, cj] = ds.call("POST", "/api/v1/py-script", body);
  // big and second fill both places, so PyDaemonRun refuses before it takes a port.
  EXPECT_EQ(cst, 429) << cj.dump();
  EXPECT_EQ(cj.value("code", ""), "too many requests");
  EXPECT_EQ(cj.value("error", ""), "at most 2 scripts may be open at once");
  EXPECT_EQ(ds.scripts->open_scripts(), 2u);
  EXPECT_EQ(ds.call("DELETE", "/api/v1/py-script/" + second).first, 200);
  EXPECT_EQ(ds.call("POST", "/api/v1/py-script", body).first, 200);
}

TEST(ScriptApi, StaleListenerOnAPortIsNotTakenForTheDaemon) {
  // Another program answers every request with 200 on the first port of the table.
  int first_port = 0;
  Datashaper ds([&](py_script_service::Options& o) {
    // Two ports: the occupied one, which the table hands out first, and one for the retry.
    o.port_range_max = o.port_range_min + 1;
    o.start_wait = 2s;
    first_port = o.port_range_min;
  });
  tools::http::Engine impostor;
  impostor.GET("/ping", [](tools::http::Context& c) { c.json_text(200, "\"\""); });
  tools::http::Server s(
      impostor,
      {.host = "127.0.0.1", .port = static_cast<uint16_t>(first_port), .io_threads = 1, .handler_threads = 1});
  ASSERT_TRUE(s.start());
  // On the first attempt the port is occupied, so the daemon cannot listen there, and the other
  // program's 200 must not pass for its answer. wait_start fails, the daemon is killed, and the
  // second attempt gets the next port.
  std::string uid = ds.open("def main():\n    return 7\n");
  ASSERT_FALSE(uid.empty());
  EXPECT_NE(ds.scripts->daemon(uid)->port(), first_port);
  EXPECT_EQ(ds.exec(uid, {{"function", "main"}, {"args", {json::array()}}}).second["results"][0]["result"], 7);
  // Shows that the first port was really tried and given up, not skipped.
  EXPECT_NE(ds.out->text().find("py_script_service service pyDaemonRun waitStart failed"), std::string::npos);
  (void)s.shutdown(1s);
}

TEST(ScriptApi, ModuleToken) {
  Datashaper with_token({}, "s3cret");
  std::string body = json{{"pyCode", "def main():\n    return 1\n"}}.dump();
  EXPECT_EQ(with_token.call("POST", "/api/v1/py-script", body).first, 401);
  auto [st, j] = with_token.call("POST", "/api/v1/py-script", body, {{"Module-Token", "s3cre"}});
  EXPECT_EQ(st, 401);
  EXPECT_EQ(j.value("code", ""), "unauthorized");
  auto [ok, oj] = with_token.call("POST", "/api/v1/py-script", body, {{"Module-Token", "s3cret"}});
  EXPECT_EQ(ok, 200) << oj.dump();
  // Forwarded requests carry the token through the gateway and pass.
  EXPECT_EQ(with_token
                .call("DELETE", "/api/v1/py-script/" + oj.value("uid", ""), "",
                      {{"Module-Token", "s3cret"}, {"X-Forwarded-For", "10.1.2.3"}})
                .first,
            200);

  Datashaper open_access;
  EXPECT_EQ(open_access.call("POST", "/api/v1/py-script", body, {{"X-Forwarded-For", "10.1.2.3"}}).first, 401);
  EXPECT_EQ(open_access.call("POST", "/api/v1/py-script", body, {{"Forwarded", "for=10.1.2.3"}}).first, 401);
  auto [hst, hj] = open_access.call("GET", "/api/health-check");
  EXPECT_EQ(hst, 200);
  // The parsed object keeps its keys sorted, so the text does not depend on the order in which the
  // server wrote them.
  EXPECT_EQ(hj.dump(), R"({"success":1,"version":"1.1.0"})");
}

}  // namespace
}  // namespace services::datashaper
