// Requests per second of a JSON route served by the engine, next to nginx serving the same bytes from a
// file on the same machine, both driven by wrk with the same thread and connection counts. Reports the
// engine's rate, nginx's rate and their ratio. Run through scripts/bench-http.sh (it starts nginx and
// writes the file); KV_NGINX_PORT names nginx's port, KV_BENCH_SECONDS the length of each run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/wrk.hpp"

namespace {

constexpr const char* kPath = "/api/info";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void JsonRouteVersusNginx(benchmark::State& state) {
  const unsigned handler_threads = static_cast<unsigned>(state.range(0));
  const unsigned io_threads = static_cast<unsigned>(state.range(1));
  const auto mode = state.range(2) == 0 ? tools::http::ServerSettings::HandlerMode::compensated
                                        : tools::http::ServerSettings::HandlerMode::pool;
  const auto spin = std::chrono::microseconds(state.range(3));
  const int threads = 8, connections = 100;
  const int seconds = std::atoi(env_or("KV_BENCH_SECONDS", "5").c_str());
  const std::string nginx = fmt::format("http://127.0.0.1:{}{}", env_or("KV_NGINX_PORT", "18090"), kPath);

  tools::http::Engine e;
  e.GET(kPath, [](tools::http::Context& c) { c.json(200, {{"ok", true}, {"name", "bench"}, {"n", 42}}); });
  tools::http::ServerSettings s;
  s.port = 0;
  s.io_threads = io_threads;
  s.handler_threads = handler_threads;
  s.handler_mode = mode;
  s.handler_spin = spin;
  tools::http::Server server(e, s);
  if (auto st = server.start(); !st) {
    state.SkipWithError(st.error().what().c_str());
    return;
  }
  const std::string engine = fmt::format("http://127.0.0.1:{}{}", server.port(), kPath);

  // Both must answer the same bytes before anything is measured.
  tools::http_client::Client client;
  auto a = client.get(tools::platform::Ctx(), engine);
  auto b = client.get(tools::platform::Ctx(), nginx);
  if (!a || !b || b->status != 200 || a->body != b->body) {
    state.SkipWithError(fmt::format("nginx at {} does not serve the engine's bytes ({}): run scripts/bench-http.sh",
                                    nginx, b ? b->body : b.error().what())
                            .c_str());
    return;
  }

  for (auto _ : state) {
    const tools::testing::WrkOptions load{.threads = threads, .connections = connections, .seconds = seconds};
    auto er = tools::testing::wrk(engine, load);
    auto nr = tools::testing::wrk(nginx, load);
    if (!er || !nr) {
      state.SkipWithError("wrk failed");
      break;
    }
    state.SetIterationTime(2.0 * seconds);
    state.counters["engine_rps"] = er->rps;
    state.counters["nginx_rps"] = nr->rps;
    state.counters["ratio"] = er->rps / nr->rps;
    state.counters["spares_lent"] = static_cast<double>(server.handler_stats().lent);
  }
  (void)server.shutdown(std::chrono::seconds(5));
}

}  // namespace

// Arguments: handler threads, I/O threads, mode (0: compensated, 1: pool) and how long an idle pool
// thread watches for work (µs). {0, 8, 0, 0}: handlers on the I/O threads with nothing standing in for a
// blocked one (routes that never block); {64, 8, 0, 0}: the default, handlers on the I/O thread with
// spare threads of the executor lent to a context whose handlers block; {64, 8, 1, 50}: every handler
// handed to the pool (watching 50 µs); {64, 8, 1, 0}: the pool without watching.
BENCHMARK(JsonRouteVersusNginx)
    ->Args({0, 8, 0, 0})
    ->Args({64, 8, 0, 0})
    ->Args({64, 8, 1, 50})
    ->Args({64, 8, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
