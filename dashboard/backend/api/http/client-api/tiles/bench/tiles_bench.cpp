// The tile proxy next to nginx's own proxy_pass to the same tile server (an nginx of the run's own), in
// the same run, each with four threads (nginx's workers, the proxy server's I/O threads): 10 KB tiles with
// wrk through /api/v1/tiles and through the reference; reported: requests/s of each, their ratio and the
// latency the proxy adds (p50, p99). Then one 100 MB tile through the proxy to a slow reader: the process's
// resident memory before it and at its end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/testing/wrk.hpp"
#include "dashboard/backend/api/http/client-api/tiles/testing_nginx.hpp"
#include "dashboard/backend/api/http/client-api/tiles/tiles.hpp"

namespace {

namespace tiles = dashboard::api::http::client_api::tiles;

// One nginx plays both the tile server and the reference proxy on two ports, with the measured
// proxy running inside this process. Member order matters: the ports are needed to build nginx's
// configuration, and the server, declared last, is destroyed before the engine and handler it
// uses.
struct Rig {
  // Doubled braces are literal ones for fmt; {0} is the tile port and {1} the reference port.
  // HTTP/1.1 with an empty Connection header lets nginx reuse its upstream connections, so the
  // reference does not pay for a new one per request. A failure leaves server null, which the
  // benchmarks check.
  Rig()
      : tile_port(::tools::testing::free_port()),
        ref_port(::tools::testing::free_port()),
        nginx(fmt::format("upstream tile_server {{ server 127.0.0.1:{0}; keepalive 64; }}\n"
                          "  server {{ listen 127.0.0.1:{0}; root @DIR@/www; }}\n"
                          "  server {{ listen 127.0.0.1:{1}; location / {{ proxy_pass http://tile_server; "
                          "proxy_http_version 1.1; proxy_set_header Connection \"\"; }} }}",
                          tile_port, ref_port),
              4) {
    auto h =
        tiles::Handler::New({.base_url = fmt::format("http://127.0.0.1:{}", tile_port), .max_idle_connections = 256},
                            ::tools::logging::new_logger());
    if (!h) return;
    handler = std::move(*h);
    // The route captures this, so a Rig has to stay at the address where it was built.
    engine.any("/api/v1/tiles/*proxyPath", {[this](::tools::http::Context& c) { handler->TileServerProxy(c); }});
    server = std::make_unique<::tools::http::Server>(
        engine, ::tools::http::ServerSettings{.host = "127.0.0.1", .io_threads = 4});
    if (!server->start()) server.reset();
  }
  ~Rig() {
    if (server) (void)server->shutdown(std::chrono::seconds(5));
  }
  std::string proxy_url(const std::string& path) const {
    // The settings name no port, so the server is asked for the one it listens on.
    return fmt::format("http://127.0.0.1:{}/api/v1/tiles{}", server->port(), path);
  }
  int tile_port, ref_port;
  tiles::testing::Nginx nginx;
  std::unique_ptr<tiles::Handler> handler;
  ::tools::http::Engine engine;
  std::unique_ptr<::tools::http::Server> server;
};

// Loads the reference first and the proxy second with equal options, never both at once, so they
// do not compete for the processor.
void BM_TilesAgainstNginxProxyPass(benchmark::State& st) {
  Rig rig;
  if (!rig.nginx.ready || !rig.server) return st.SkipWithError("nginx or the proxy did not start");
  for (auto _ : st) {
    ::tools::testing::WrkOptions o{.threads = 4, .connections = 64, .seconds = 5};
    auto ref = ::tools::testing::wrk(fmt::format("http://127.0.0.1:{}/tiles/3/4/2.png", rig.ref_port), o);
    auto ours = ::tools::testing::wrk(rig.proxy_url("/tiles/3/4/2.png"), o);
    if (!ref || !ours) return st.SkipWithError("wrk failed");
    st.counters["proxy_rps"] = ours->rps;
    st.counters["nginx_proxy_pass_rps"] = ref->rps;
    st.counters["ratio"] = ours->rps / ref->rps;
    // A difference of two percentiles, not the percentile of single delays; it is negative when
    // the proxy is the faster one.
    st.counters["added_p50_ms"] = ours->p50_ms - ref->p50_ms;
    st.counters["added_p99_ms"] = ours->p99_ms - ref->p99_ms;
  }
}

// The client runs in this process too, so the figures cover proxy and reader together, but not
// nginx.
void BM_LargeTileResidentMemory(benchmark::State& st) {
  Rig rig;
  if (!rig.nginx.ready || !rig.server) return st.SkipWithError("nginx or the proxy did not start");
  {
    // The inner block closes the file, and so flushes it, before it is requested.
    std::ofstream big(rig.nginx.dir.path() / "www" / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'b');
    for (int i = 0; i < 100; ++i) big << block;
  }
  for (auto _ : st) {
    const auto before = ::tools::proc_stats::ReadResidentBytes(::getpid()).value_or(0);
    std::uint64_t peak = before, got = 0;
    ::tools::http_client::Client client;
    ::tools::http_client::BodyStream bs;
    bs.on_head = [](const ::tools::http_client::Response&) -> ::tools::platform::Status { return {}; };
    bs.on_block = [&](std::string_view b) -> ::tools::platform::Status {
      got += b.size();
      // got >> 20 is the count of whole MiB, so sampling and sleeping happen while it is a
      // multiple of 8: in the first MiB, the ninth, and so on. Pauses there let data pile up in a
      // proxy that would buffer it.
      if ((got >> 20) % 8 == 0) {
        peak = std::max(peak, ::tools::proc_stats::ReadResidentBytes(::getpid()).value_or(0));
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow reader
      }
      return {};
    };
    auto r = client.stream(::tools::platform::Ctx(), {.url = rig.proxy_url("/big.bin")}, std::move(bs));
    // 100 blocks of 1 MiB are 104857600 bytes; a cut body or an error page gives another count.
    if (!r || got != 100u << 20) return st.SkipWithError("the large tile did not arrive whole");
    st.counters["rss_before_mib"] = static_cast<double>(before) / (1 << 20);
    st.counters["rss_peak_mib"] = static_cast<double>(peak) / (1 << 20);
    // peak starts at before and only grows, so the unsigned difference cannot wrap.
    st.counters["rss_added_mib"] = static_cast<double>(peak - before) / (1 << 20);
  }
}

// One iteration is enough, as the body holds two wrk runs of five seconds. Real time is used
// because the work happens in other threads and processes, which this thread's CPU time would
// miss.
BENCHMARK(BM_TilesAgainstNginxProxyPass)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeTileResidentMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
