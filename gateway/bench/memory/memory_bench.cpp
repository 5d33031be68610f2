// Peak resident memory of the gateway's proxy for one 200 MiB request body, next to the same body sent
// straight to the back end in the same run (the reference: the HTTP engine keeping the body in its temporary
// file, and the client). The gateway, its back end and the client share this process; the client writes the
// body from one 1 MiB buffer, the back end answers the body's size without reading it. Before each request
// the process's peak is reset (/proc/self/clear_refs), so each figure is that request's own peak over the
// resident memory just before it. The gateway keeps within 32 MiB of that.
//
//   build/bench/gateway_memory_bench        (needs PostgreSQL: scripts/servers.sh start pg)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "gateway/internal/di/di.hpp"
#include "gateway/internal/migrations/migrations.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBody = std::uint64_t(200) << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
double status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  return 0;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

// One POST of kBody bytes to 127.0.0.1:port/path, written from a 1 MiB buffer; the answer's status line
// and body.
std::string post_body(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  auto send_all = [fd](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      path, kBody);
  const std::string block(1 << 20, 'b');
  bool sent = send_all(head);
  for (std::uint64_t left = kBody; sent && left > 0; left -= block.size()) sent = send_all(block);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

struct Rig {
  Rig() {
    {
      auto conn = pg.connect();
      migrations::Runner r(*conn, *migrations::Version::parse(gateway::config::kBuildVersion),
                           [](const std::string&) {});
      for (auto& m : gateway::internal::migrations::List()) (void)r.register_migration(std::move(m));
      (void)r.migrate(::tools::testing::test_ctx());
    }
    back_engine.no_route({[](tools::http::Context& c) { c.text(200, std::to_string(c.body_size())); }});
    tools::http::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    back = std::make_unique<tools::http::Server>(back_engine, s);
    if (auto st = back->start(); !st) throw std::runtime_error(st.error().what());
    cfg.database.dsn = pg.dsn();
    cfg.http.host = "127.0.0.1";
    cfg.http.port = 0;
    cfg.shared_secret_key = "bench-module-token";
    log->set_output(std::make_shared<tools::logging::DiscardWriter>());
    log->set_level(tools::logging::Level::Error);
    auto built = gateway::internal::di::App::Build(cfg, log, timers);
    if (!built) throw std::runtime_error(built.error().what());
    app = std::move(*built);
    (void)app->RegisterSelf();
    if (auto st = app->StartServer(tools::platform::Ctx()); !st) throw std::runtime_error(st.error().what());
    tools::http_client::Client c;
    auto r = c.send_json(tools::platform::Ctx(), "POST",
                         fmt::format("http://127.0.0.1:{}/proxy/gateway/api/v1/discovery", app->server->port()),
                         {{"name", "back"}, {"back_url", fmt::format("http://127.0.0.1:{}", back->port())}},
                         {{"Module-Token", cfg.shared_secret_key}});
    if (!r || r->status != 200) throw std::runtime_error("registering the back end failed");
  }
  ~Rig() {
    app->Shutdown(10s);
    (void)back->shutdown(5s);
  }
  tools::testing::PgDatabase pg;
  tools::http::Engine back_engine;
  std::unique_ptr<tools::http::Server> back;
  gateway::config::Config cfg;
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  tools::platform::TimerService timers;
  std::unique_ptr<gateway::internal::di::App> app;
};

// The growth of the peak over the resident memory just before one request; the answer must carry the
// body's size.
double growth(std::uint16_t port, const std::string& path, benchmark::State& state, bool& ok) {
  if (!reset_peak()) {
    state.SkipWithError("cannot reset the peak resident memory (/proc/self/clear_refs)");
    ok = false;
    return 0;
  }
  const double before = status_bytes("VmRSS");
  auto answer = post_body(port, path);
  const double peak = status_bytes("VmHWM");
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
    const double gateway = ok ? growth(rig.app->server->port(), "/proxy/back/in", state, ok) : 0;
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
