// Rows per second of main(a, b): return a + b in chunks of 1,000 argument lists, through the script API
// (client -> datashaper -> daemon), next to the same chunks sent straight to the daemon's port and to the
// same sum in a plain python3 loop. Reported as counters of one run, with the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/process/process.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "services/datashaper/config/config.hpp"
#include "services/datashaper/internal/python-script-use-case/use_case.hpp"
#include "services/datashaper/internal/router/router.hpp"

namespace ds = services::datashaper;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string python() {
  for (const char* p : {"build/third/datashaper-venv/bin/python", "../build/third/datashaper-venv/bin/python",
                        "third/datashaper-venv/bin/python", "../third/datashaper-venv/bin/python"}) {
    if (std::filesystem::exists(p)) return std::filesystem::absolute(p).string();
  }
  return "/usr/bin/python3";
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

json chunk() {
  json args = json::array();
  for (int i = 0; i < 1000; ++i) args.push_back({i, 0.5 * i});
  return args;
}

// Seconds per 1,000 sums in a plain interpreter loop.
double plain_python_seconds_per_chunk(int chunks) {
  std::string out;
  tools::process::Spec s{.path = python(),
                         .args = {"-c",
                                  "import time\n"
                                  "def main(a, b):\n    return a + b\n"
                                  "args = [[i, 0.5 * i] for i in range(1000)]\n"
                                  "t = time.perf_counter()\n"
                                  "for _ in range(" +
                                      std::to_string(chunks) +
                                      "):\n"
                                      "    r = [main(*a) for a in args]\n"
                                      "print((time.perf_counter() - t) / " +
                                      std::to_string(chunks) + ")\n"}};
  s.output = [&out](std::string_view l) { out = std::string(l); };
  auto p = tools::process::Process::start(s);
  if (!p) return 0;
  (*p)->wait();
  p->reset();
  return std::atof(out.c_str());
}

void BM_ScriptCallRows(benchmark::State& state) {
  auto log = tools::logging::new_logger();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  log->set_level(tools::logging::Level::Error);
  tools::platform::TimerService timers;
  ds::py_script_service::Options o;
  o.python_path = python();
  o.daemon_code = ds::config::Config().PythonDaemonCode;
  o.port_range_min = 27000;
  o.port_range_max = 27019;
  auto daemon_http = std::make_shared<tools::http_client::Client>();
  auto client = ds::py_script_client::NewClient(daemon_http);
  auto scripts = std::make_shared<ds::py_script_service::Service>(o, client, timers, log,
                                                                  std::make_shared<tools::platform::SystemClock>());
  ds::python_script::Handler handler(ds::python_script_use_case::NewUseCase(scripts),
                                     tools::rest_service::NewRestService());
  tools::http::Engine engine;
  ds::router::RegisterHandlers(engine, handler, "", "1.1.0", log);
  // The HTTP hop alone: a route on the same server that answers a chunk's answer text to a chunk.
  std::string canned = "{\"results\": [";
  for (int i = 0; i < 1000; ++i)
    canned += std::string(i ? ", " : "") + "{\"result\": " + std::to_string(1.5 * i) + ", \"error\": \"\"}";
  canned += "]}";
  engine.POST("/bench/echo", [&canned](tools::http::Context& c) { c.json_text(200, canned); });
  tools::http::Server server(engine, {.host = "127.0.0.1", .port = 0});
  if (!server.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  tools::http_client::Client http;
  tools::platform::Ctx ctx;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto open =
      http.send_json(ctx, "POST", base + "/api/v1/py-script", {{"pyCode", "def main(a, b):\n    return a + b\n"}});
  if (!open || open->status != 200) {
    state.SkipWithError("open failed");
    return;
  }
  std::string uid = json::parse(open->body)["uid"];
  auto d = scripts->daemon(uid);
  json args = chunk();
  std::string api_body = json{{"function", "main"}, {"args", args}}.dump();
  std::string api_url = base + "/api/v1/py-script/" + uid;

  double api_s = 0, direct_s = 0;
  int64_t chunks = 0;
  std::vector<double> api_each, direct_each, hop_each;  // seconds per chunk, for the medians
  for (auto _ : state) {
    // The two take turns, the order swapped each round, so both meet the same load.
    bool api_first = chunks % 2 == 0;
    tools::platform::Result<tools::http_client::Response> r = tools::platform::fail("not sent");
    tools::platform::Result<std::string> s = tools::platform::fail("not sent");
    Clock::duration api_t{}, direct_t{};
    for (int turn = 0; turn < 2; ++turn) {
      auto t0 = Clock::now();
      if ((turn == 0) == api_first) {
        r = http.send(ctx, "POST", api_url, api_body, "application/json");
        api_t = Clock::now() - t0;
      } else {
        s = client->ExecScript(ctx, d->port(), d->secret(), api_body);
        direct_t = Clock::now() - t0;
      }
    }
    if (!r || r->status != 200 || !s) {
      state.SkipWithError("call failed");
      break;
    }
    auto t3 = Clock::now();
    auto e = http.send(ctx, "POST", base + "/bench/echo", api_body, "application/json");
    if (!e || e->status != 200) {
      state.SkipWithError("echo failed");
      break;
    }
    hop_each.push_back(std::chrono::duration<double>(Clock::now() - t3).count());
    api_each.push_back(std::chrono::duration<double>(api_t).count());
    direct_each.push_back(std::chrono::duration<double>(direct_t).count());
    api_s += api_each.back();
    direct_s += direct_each.back();
    ++chunks;
  }
  {
    auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i) (void)http.get(ctx, base + "/api/health-check");
    // Reference points: one small round trip to the service, one chunk through the script service alone.
    state.counters["health_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 200;
    auto t1 = Clock::now();
    for (int i = 0; i < 50; ++i) (void)scripts->ExecScript(ctx, uid, api_body);
    state.counters["service_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / 50;
  }
  double plain = plain_python_seconds_per_chunk(200);
  double api_rows = chunks * 1000 / api_s, direct_rows = chunks * 1000 / direct_s, plain_rows = 1000 / plain;
  state.counters["api_rows_per_s"] = api_rows;
  state.counters["direct_daemon_rows_per_s"] = direct_rows;
  state.counters["plain_python_rows_per_s"] = plain_rows;
  state.counters["api_vs_direct"] = api_rows / direct_rows;  // target >= 0.8
  state.counters["api_vs_plain_python"] = api_rows / plain_rows;
  // The medians are steadier than the totals on a busy machine, where a few slow wake-ups weigh in.
  if (!api_each.empty()) {
    double api_p50 = median(api_each), direct_p50 = median(direct_each);
    state.counters["api_ms_p50"] = api_p50 * 1000;
    state.counters["direct_ms_p50"] = direct_p50 * 1000;
    state.counters["api_vs_direct_p50"] = direct_p50 / api_p50;
    // What the HTTP hop to the service costs by itself, and what is left for the service's own work.
    state.counters["hop_ms_p50"] = median(hop_each) * 1000;
    state.counters["service_own_ms_p50"] = (api_p50 - direct_p50 - median(hop_each)) * 1000;
  }
  state.SetItemsProcessed(chunks * 1000);
  scripts->CloseAll();
  (void)server.shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_ScriptCallRows)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
