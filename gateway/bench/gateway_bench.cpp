// The gateway's proxy and tunnel next to nginx doing the same, in the same run:
//  - requests/s (and p50/p99 latency) of a small JSON answer through the gateway's proxy, next to nginx
//    proxy_pass to the same upstream;
//  - 1 KB WebSocket round trips/s over 100 tunnels through the gateway, next to direct connections to
//    the echo server and to nginx's WebSocket proxying.
// Run through scripts/bench-gateway.sh: it starts an nginx of its own whose proxy_pass points at the
// upstream port below (KV_GW_BENCH_UPSTREAM_PORT) and whose port is KV_GW_BENCH_NGINX_PORT.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "gateway/internal/di/di.hpp"
#include "gateway/internal/migrations/migrations.hpp"

namespace {

using namespace std::chrono_literals;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct WrkResult {
  double rps = 0, p50_ms = 0, p99_ms = 0;
};

double to_ms(const std::string& text) {
  double v = std::strtod(text.c_str(), nullptr);
  if (text.find("us") != std::string::npos) return v / 1000.0;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('s') != std::string::npos) return v * 1000.0;
  return v;
}

std::optional<WrkResult> wrk(const std::string& url, int seconds) {
  std::string cmd = fmt::format("wrk -t4 -c64 -d{}s --latency {} 2>&1", seconds, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto pos = out.find("Requests/sec:");
  if (pos == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk failed or saw error answers: %s\n", out.c_str());
    return std::nullopt;
  }
  WrkResult r;
  r.rps = std::strtod(out.c_str() + pos + 13, nullptr);
  auto pct = [&](const char* key) {
    auto at = out.find(key, out.find("Latency Distribution"));
    if (at == std::string::npos) return 0.0;
    std::string rest = out.substr(at + std::string(key).size());
    auto b = rest.find_first_not_of(' ');
    return to_ms(rest.substr(b, rest.find('\n') - b));
  };
  r.p50_ms = pct(" 50%");
  r.p99_ms = pct(" 99%");
  return r;
}

// The gateway over a fresh database, with one registered upstream.
struct Bench {
  Bench() {
    {
      auto conn = pg.connect();
      migrations::Runner r(*conn, *migrations::Version::parse(gateway::config::kBuildVersion), [](const std::string&) {});
      for (auto& m : gateway::internal::migrations::List()) (void)r.register_migration(std::move(m));
      (void)r.migrate();
    }
    cfg.database.dsn = pg.dsn();
    cfg.http.port = 0;
    cfg.log.lvl = 2;
    log->set_output(std::make_shared<tools::logging::DiscardWriter>());
    log->set_level(tools::logging::Level::Error);
    auto built = gateway::internal::di::App::Build(cfg, log, timers);
    if (!built) throw std::runtime_error(built.error().what());
    app = std::move(*built);
    (void)app->RegisterSelf();
    auto st = app->StartServer(tools::platform::Ctx());
    if (!st) throw std::runtime_error(st.error().what());
  }
  ~Bench() { app->Shutdown(10s); }
  void add(const std::string& name, const std::string& back) {
    tools::http_client::Client c;
    (void)c.send_json(tools::platform::Ctx(), "POST", url("/proxy/gateway/api/v1/discovery"),
                      {{"name", name}, {"back_url", back}});
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", app->server->port(), path); }

  tools::testing::PgDatabase pg;
  gateway::config::Config cfg;
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  tools::platform::TimerService timers;
  std::unique_ptr<gateway::internal::di::App> app;
};

void ProxiedJsonVersusNginx(benchmark::State& state) {
  const int seconds = env_int("KV_BENCH_SECONDS", 5);
  const int up_port = env_int("KV_GW_BENCH_UPSTREAM_PORT", 18191);
  const int nginx_port = env_int("KV_GW_BENCH_NGINX_PORT", 18192);
  tools::http::Engine e;
  e.GET("/api/info", [](tools::http::Context& c) { c.json(200, {{"ok", true}, {"name", "bench"}, {"n", 42}}); });
  tools::http::ServerSettings s;
  s.port = static_cast<std::uint16_t>(up_port);
  s.handler_threads = 0;
  s.io_threads = 4;
  tools::http::Server upstream(e, s);
  if (auto st = upstream.start(); !st) return state.SkipWithError(st.error().what().c_str());
  Bench b;
  b.add("up", fmt::format("http://127.0.0.1:{}", up_port));
  std::string via_gateway = b.url("/proxy/up/api/info");
  std::string via_nginx = fmt::format("http://127.0.0.1:{}/proxy/up/api/info", nginx_port);
  tools::http_client::Client client;
  auto g = client.get(tools::platform::Ctx(), via_gateway);
  auto n = client.get(tools::platform::Ctx(), via_nginx);
  if (!g || !n || g->status != 200 || n->status != 200 || g->body != n->body)
    return state.SkipWithError("gateway and nginx do not answer the same bytes: run scripts/bench-gateway.sh");
  for (auto _ : state) {
    auto gr = wrk(via_gateway, seconds);
    auto nr = wrk(via_nginx, seconds);
    if (!gr || !nr) return state.SkipWithError("wrk failed");
    state.SetIterationTime(2.0 * seconds);
    state.counters["gateway_rps"] = gr->rps;
    state.counters["nginx_rps"] = nr->rps;
    state.counters["ratio"] = gr->rps / nr->rps;
    state.counters["gateway_p50_ms"] = gr->p50_ms;
    state.counters["gateway_p99_ms"] = gr->p99_ms;
    state.counters["nginx_p50_ms"] = nr->p50_ms;
    state.counters["nginx_p99_ms"] = nr->p99_ms;
  }
  (void)upstream.shutdown(5s);
}

// Round trips of 1 KB text messages over `tunnels` connections to url for `seconds`; per second.
double round_trips(const std::string& url, int tunnels, int seconds) {
  std::vector<tools::http::WebSocketConnectionPtr> conns;
  for (int i = 0; i < tunnels; ++i) {
    auto c = tools::websocket::client::Dial(url, {});
    if (!c) {
      std::fprintf(stderr, "dial %s failed: %s\n", url.c_str(), c.error().what().c_str());
      return 0;
    }
    conns.push_back(*c);
  }
  std::atomic<long> total{0};
  std::atomic<bool> stop{false};
  std::string msg(1024, 'm');
  std::vector<std::jthread> workers;
  for (auto& c : conns)
    workers.emplace_back([&, c] {
      while (!stop.load()) {
        if (!c->write(tools::http::WsMessageType::text, msg) || !c->read()) return;
        total.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& c : conns) (void)c->close(1000);
  workers.clear();
  return static_cast<double>(total.load()) / seconds;
}

void WebSocketRoundTripsVersusNginx(benchmark::State& state) {
  const int seconds = env_int("KV_BENCH_SECONDS", 5);
  const int tunnels = static_cast<int>(state.range(0));
  const int up_port = env_int("KV_GW_BENCH_UPSTREAM_PORT", 18191);
  const int nginx_port = env_int("KV_GW_BENCH_NGINX_PORT", 18192);
  tools::http::Engine e;
  e.GET("/ws", [](tools::http::Context& c) {
    (void)c.upgrade_websocket([](tools::http::WebSocketConnectionPtr ws) {
      while (auto m = ws->read())
        if (!ws->write(m->type, std::move(m->data))) return;
    });
  });
  tools::http::ServerSettings s;
  s.port = static_cast<std::uint16_t>(up_port);
  s.io_threads = 4;
  tools::http::Server upstream(e, s);
  if (auto st = upstream.start(); !st) return state.SkipWithError(st.error().what().c_str());
  Bench b;
  b.add("up", fmt::format("http://127.0.0.1:{}", up_port));
  for (auto _ : state) {
    double direct = round_trips(fmt::format("ws://127.0.0.1:{}/ws", up_port), tunnels, seconds);
    double gw = round_trips(fmt::format("ws://127.0.0.1:{}/proxy/up/ws", b.app->server->port()), tunnels, seconds);
    double nginx = round_trips(fmt::format("ws://127.0.0.1:{}/proxy/up/ws", nginx_port), tunnels, seconds);
    if (direct == 0 || gw == 0 || nginx == 0) return state.SkipWithError("a WebSocket run failed");
    state.SetIterationTime(3.0 * seconds);
    state.counters["direct_rt_s"] = direct;
    state.counters["gateway_rt_s"] = gw;
    state.counters["nginx_rt_s"] = nginx;
    state.counters["ratio_to_nginx"] = gw / nginx;
    state.counters["ratio_to_direct"] = gw / direct;
  }
  (void)upstream.shutdown(5s);
}

}  // namespace

BENCHMARK(ProxiedJsonVersusNginx)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(WebSocketRoundTripsVersusNginx)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
