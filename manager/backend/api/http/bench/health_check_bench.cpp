// GET /api/health-check through the manager's router (tracing, access log, recovery, the health-check
// handler run like every resource handler), next to nginx serving the same bytes, both driven by wrk with
// 8 threads and 100 connections in the same run. Reports both rates and their ratio, for the server's
// default handler mode (on the I/O thread, spare executor threads lent while handlers block) and for the
// plain pool. Run through scripts/bench-http.sh, which starts an nginx of its own serving the answer;
// KV_NGINX_PORT names nginx's port, KV_BENCH_SECONDS the length of each run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/wrk.hpp"
#include "common/backend/tools/service-endpoints/health-check/health_check.hpp"
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"
#include "manager/backend/api/http/route_overrides.hpp"
#include "manager/backend/api/http/router.hpp"

namespace {

namespace mhttp = manager::api::http;
constexpr const char* kPath = "/api/health-check";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Access lines are dropped (the health check writes none anyway).
struct NoLog : ::tools::logging::LineLogger {
  void InfoStr(const ::tools::platform::Ctx&, const std::string&) override {}
  void ErrorStr(const ::tools::platform::Ctx&, const std::string&) override {}
};

void HealthCheckVersusNginx(benchmark::State& state) {
  const int threads = 8, connections = 100;
  const int seconds = std::atoi(env_or("KV_BENCH_SECONDS", "5").c_str());
  const std::string nginx = fmt::format("http://127.0.0.1:{}{}", env_or("KV_NGINX_PORT", "18090"), kPath);

  namespace ab = mhttp::middleware::auth_backends;
  mhttp::RouterDependencies d;
  d.AuthenticationMiddleware = std::make_shared<mhttp::middleware::Authentication>(std::vector<ab::BackendPtr>{
      ab::NewUserAuthBackend(), ab::NewUserTokenAuthBackend(), ab::NewUserSharedAuthBackend()});
  d.RestService = ::tools::rest_service::NewRestService();
  d.Tracer = std::make_shared<::tools::tracing::W3CPropagator>();
  d.AuthorizationMiddleware = std::make_shared<mhttp::middleware::Handler>(d.RestService, nullptr);
  d.LoadModuleMiddleware = std::make_shared<mhttp::middleware::LoadModule>("");
  d.SystemLog = std::make_shared<NoLog>();
  auto health = std::make_shared<::tools::service_endpoints::health_check::Handler>("1.7.0.1");
  mhttp::testing::ResourceHandlers handlers;  // the manager's whole table, the health check served
  handlers.add(mhttp::bind(*health, mhttp::health_check_routes()));
  auto router = mhttp::NewRouter(std::move(d), handlers.routes());

  ::tools::http::ServerSettings s;  // the manager's defaults, but for the handler mode under test
  s.port = 0;
  if (state.range(0) == 1) s.handler_mode = ::tools::http::ServerSettings::HandlerMode::pool;
  ::tools::http::Server server(router->engine(), s);
  if (auto st = server.start(); !st) return state.SkipWithError(st.error().what().c_str());
  const std::string manager = fmt::format("http://127.0.0.1:{}{}", server.port(), kPath);

  ::tools::http_client::Client client;
  auto a = client.get(::tools::platform::Ctx(), manager);
  auto b = client.get(::tools::platform::Ctx(), nginx);
  if (!a || !b || b->status != 200 || a->body != b->body) {
    return state.SkipWithError(
        fmt::format("nginx at {} does not serve the health check's bytes: run scripts/bench-http.sh", nginx).c_str());
  }
  for (auto _ : state) {
    const ::tools::testing::WrkOptions load{.threads = threads, .connections = connections, .seconds = seconds};
    auto mr = ::tools::testing::wrk(manager, load);
    auto nr = ::tools::testing::wrk(nginx, load);
    if (!mr || !nr) {
      state.SkipWithError("wrk failed");
      break;
    }
    state.SetIterationTime(2.0 * seconds);
    state.counters["manager_rps"] = mr->rps;
    state.counters["nginx_rps"] = nr->rps;
    state.counters["ratio"] = mr->rps / nr->rps;
    state.counters["spares_lent"] = static_cast<double>(server.handler_stats().lent);
  }
  (void)server.shutdown(std::chrono::seconds(5));
}

}  // namespace

// Argument: 0 the default handler mode (compensated), 1 the plain pool.
BENCHMARK(HealthCheckVersusNginx)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
