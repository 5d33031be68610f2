// Peak resident memory of the gateway's proxy for one 200 MiB request body, next to the same body sent
// straight to the back end in the same run (the reference: the HTTP engine keeping the body in its temporary
// file, and the client). The gateway, its back end and the client share this process; the client writes the
// body from one 1 MiB buffer, the back end answers the body's size without reading it. Before each request
// the process's peak is reset (/proc/self/clear_refs), so each figure is that request's own peak over the
// resident memory just before it. The gateway keeps within 32 MiB of that.
//
//   build/bench/gateway_memory_bench        (needs PostgreSQL: scripts/servers.sh start pg)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/peak_memory.hpp"
#include "gateway/bench/gateway_rig.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBody = std::uint64_t(200) << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// One POST of kBody bytes to 127.0.0.1:port/path, written from a 1 MiB buffer; the answer's status line
// and body.
std::string post_body(std::uint16_t port, const std::string& path) {
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      path, kBody);
  const std::string block(1 << 20, 'b');
  return tools::testing::send_streamed(port, head, kBody, block);
}

// The gateway and a back end that answers the size of the body it was sent, registered as "back".
struct Rig {
  Rig() {
    back_engine.no_route({[](tools::http::Context& c) { c.text(200, std::to_string(c.body_size())); }});
    tools::http::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    back = std::make_unique<tools::http::Server>(back_engine, s);
    if (auto st = back->start(); !st) throw std::runtime_error(st.error().what());
    gw.emplace([](gateway::config::Config& cfg) { cfg.http.host = "127.0.0.1"; });
    if (!gw->add("back", fmt::format("http://127.0.0.1:{}", back->port())))
      throw std::runtime_error("registering the back end failed");
  }
  tools::http::Engine back_engine;
  std::unique_ptr<tools::http::Server> back;
  // Shut down before the back end.
  std::optional<gateway::bench::GatewayRig> gw;
};

// The growth of the peak over the resident memory just before one request; the answer must carry the
// body's size.
double growth(std::uint16_t port, const std::string& path, benchmark::State& state, bool& ok) {
  if (!tools::testing::reset_peak(::getpid())) {
    state.SkipWithError("cannot reset the peak resident memory (/proc/self/clear_refs)");
    ok = false;
    return 0;
  }
  const double before = tools::testing::status_bytes(::getpid(), "VmRSS");
  auto answer = post_body(port, path);
  const double peak = tools::testing::status_bytes(::getpid(), "VmHWM");
  if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("\r\n\r\n" + std::to_string(kBody))) {
    state.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
    ok = false;
  }
  return peak - before;
}

void BM_Gateway200MiBBodyPeak(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    bool ok = true;
    const double reference = growth(rig.back->port(), "/in", state, ok);
    const double gateway = ok ? growth(rig.gw->app->server->port(), "/proxy/back/in", state, ok) : 0;
    if (!ok) return;
    state.counters["reference_growth_MiB"] = reference / kMiB;
    state.counters["gateway_growth_MiB"] = gateway / kMiB;
    state.counters["body_MiB"] = static_cast<double>(kBody) / kMiB;
    state.counters["growth_per_body"] = gateway / static_cast<double>(kBody);
    state.counters["within_32MiB"] = gateway <= 32 * kMiB ? 1 : 0;
  }
}
BENCHMARK(BM_Gateway200MiBBodyPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
