// The gateway's proxy and tunnel next to nginx doing the same, in the same run:
//  - requests/s (and p50/p99 latency) of a small JSON answer through the gateway's proxy, next to nginx
//    proxy_pass to the same upstream;
//  - 1 KB WebSocket round trips/s over 100 tunnels through the gateway, next to direct connections to
//    the echo server and to nginx's WebSocket proxying.
// The proxy's figures come from KV_GW_BENCH_ROUNDS (3) rounds of KV_BENCH_SECONDS (5) per side.
// Run through scripts/bench-gateway.sh: it starts an nginx of its own whose proxy_pass points at the
// upstream port below (KV_GW_BENCH_UPSTREAM_PORT) and whose port is KV_GW_BENCH_NGINX_PORT.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/wrk.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "gateway/bench/gateway_rig.hpp"

namespace {

using namespace std::chrono_literals;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The gateway over a fresh database; the benchmarks register their upstreams.
struct Bench : gateway::bench::GatewayRig {
  Bench() : GatewayRig([](gateway::config::Config& cfg) { cfg.log.lvl = 2; }) {}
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
  // Rounds alternate gateway and nginx, so a change of the machine's load during the run weighs on both
  // alike: the ratio is of the mean rates, the latencies are the medians of the rounds.
  const int rounds = std::max(1, env_int("KV_GW_BENCH_ROUNDS", 3));
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (auto _ : state) {
    const tools::testing::WrkOptions load{.threads = 4, .connections = 64, .seconds = seconds};
    double g_rps = 0, n_rps = 0;
    std::vector<double> g50, g99, n50, n99, ratios;
    for (int r = 0; r < rounds; ++r) {
      auto gr = tools::testing::wrk(via_gateway, load);
      auto nr = tools::testing::wrk(via_nginx, load);
      if (!gr || !nr) return state.SkipWithError("wrk failed");
      g_rps += gr->rps / rounds;
      n_rps += nr->rps / rounds;
      g50.push_back(gr->p50_ms);
      g99.push_back(gr->p99_ms);
      n50.push_back(nr->p50_ms);
      n99.push_back(nr->p99_ms);
      ratios.push_back(gr->rps / nr->rps);
    }
    state.SetIterationTime(2.0 * seconds * rounds);
    state.counters["gateway_rps"] = g_rps;
    state.counters["nginx_rps"] = n_rps;
    state.counters["ratio"] = g_rps / n_rps;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["gateway_p50_ms"] = median(g50);
    state.counters["gateway_p99_ms"] = median(g99);
    state.counters["nginx_p50_ms"] = median(n50);
    state.counters["nginx_p99_ms"] = median(n99);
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

// Resident memory of this process in bytes.
std::size_t rss_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A 500 MB answer through the proxy: throughput next to fetching it directly, and the growth of this
// process's resident memory while it streams (the upstream and the client in this process hold no more
// than one piece, so the growth is the gateway's).
void LargeAnswerStreams(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  tools::http::Engine e;
  e.GET("/big", [total](tools::http::Context& c) {
    auto s = c.stream();
    s.start(200, {{"Content-Type", "application/octet-stream"}});
    std::string piece(256 * 1024, 'z');
    for (std::size_t sent = 0; sent < total; sent += piece.size())
      if (!s.write(piece)) return;
    s.finish();
  });
  tools::http::ServerSettings s;
  s.port = 0;
  tools::http::Server upstream(e, s);
  if (auto st = upstream.start(); !st) return state.SkipWithError(st.error().what().c_str());
  Bench b;
  b.add("big", fmt::format("http://127.0.0.1:{}", upstream.port()));
  auto fetch = [](std::uint16_t port, const std::string& path, std::size_t& peak) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::size_t{0};
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), 0);
    std::vector<char> buf(256 * 1024);
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
      got += static_cast<std::size_t>(n);
      if ((got & ((64u << 20) - 1)) < static_cast<std::size_t>(n)) peak = std::max(peak, rss_bytes());
    }
    ::close(fd);
    return got;
  };
  for (auto _ : state) {
    std::size_t peak_direct = 0, peak_gw = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::size_t direct = fetch(upstream.port(), "/big", peak_direct);
    auto t1 = std::chrono::steady_clock::now();
    std::size_t before = rss_bytes();
    std::size_t via = fetch(b.app->server->port(), "/proxy/big/big", peak_gw);
    auto t2 = std::chrono::steady_clock::now();
    if (direct < total || via < total) return state.SkipWithError("an answer came back short");
    double d = std::chrono::duration<double>(t1 - t0).count(), g = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(d + g);
    state.counters["direct_MB_s"] = static_cast<double>(total >> 20) / d;
    state.counters["gateway_MB_s"] = static_cast<double>(total >> 20) / g;
    state.counters["ratio"] = d / g;
    state.counters["gateway_rss_growth_MB"] = static_cast<double>(peak_gw > before ? peak_gw - before : 0) / (1 << 20);
  }
  (void)upstream.shutdown(5s);
}

}  // namespace

BENCHMARK(LargeAnswerStreams)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(ProxiedJsonVersusNginx)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(WebSocketRoundTripsVersusNginx)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
