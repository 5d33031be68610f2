// Requests per second of an audited route (GET /api/v1/svg/static of a small file, the token checked by
// the manager's real check-access over HTTP) next to the same manager client calling check-access
// directly, in the same run, measured two ways:
// - under load (ratio): kClients callers at once, each with its own connection, so the rate is what the
//   route serves while the manager is busy, next to what the manager's check-access serves alone;
// - one caller at a time (sequential_ratio): each request waits for the one before, so the route's
//   second exchange adds its whole latency; sequential_ratio_to_nested compares the route with the same
//   call made from a bare handler (one exchange nested in another), which bounds what any route that
//   checks the token this way can reach one request at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/config/config.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"
#include "manager/backend/api/http/module-api/check-access/manager_stack.hpp"
#include "manager/backend/api/http/routes.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = ::manager::api::http::module_api::check_access;
using ::tools::http::Context;
using ::tools::platform::Ctx;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;

// Requests per second of kClients callers each calling one(client index) n times; one answers the
// failure's text, empty on success. The first failure skips the benchmark.
template <typename One>
double concurrent_rate(benchmark::State& st, int n, One one) {
  std::atomic<bool> failed{false};
  std::mutex m;
  std::string why;
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> callers;
    for (int k = 0; k < kClients; ++k)
      callers.emplace_back([&, k] {
        for (int i = 0; i < n && !failed; ++i) {
          if (auto e = one(k); !e.empty()) {
            std::lock_guard l(m);
            if (!failed.exchange(true)) why = std::move(e);
          }
        }
      });
  }
  if (failed) {
    st.SkipWithError(("under load: " + why).c_str());
    return 0.0;
  }
  return kClients * n / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct DiscardLines : ::tools::logging::LineLogger {
  void InfoStr(const Ctx&, const std::string&) override {}
  void ErrorStr(const Ctx&, const std::string&) override {}
};

void BM_AuditedStaticFileNextToCheckAccess(benchmark::State& st) {
  ::manager::api::http::testing::ManagerStack s;
  auto handler = std::make_unique<ca::Handler>(ca::Deps{
      .rest = s.rest,
      .access_control = s.access_control,
      .role_model = s.role_model,
      .jwt = s.jwt,
      .role_module_access = [&s](const Ctx&, std::uint64_t role_id)
          -> ::tools::platform::Result<std::vector<::manager::internal::models::RoleModuleAccess>> {
        auto rs = s.conn->query(Ctx(), "SELECT disabled, module_name FROM role_module_access WHERE role_id = ?",
                                {static_cast<std::int64_t>(role_id)});
        if (!rs) return std::unexpected(rs.error());
        std::vector<::manager::internal::models::RoleModuleAccess> out;
        for (const auto& r : rs->rows) {
          out.push_back({.RoleId = role_id,
                         .Disabled = *r.get<bool>("disabled"),
                         .ModuleName = *r.get<std::string>("module_name")});
        }
        return out;
      },
      .sessions = s.sessions});
  ::manager::api::http::testing::ResourceHandlers h;
  h.add(bind(*handler, ::manager::api::http::check_access_routes()));
  s.serve(std::move(h));
  const auto ann = s.user("ann", s.role("viewer", {{"dashboard", {1, 64}}}));
  const std::string token = s.log_in(ann, "ann");
  const std::string manager_url = s.fixture->server->url("");

  // The gateway's discovery of the manager.
  ::tools::http::Engine gw_engine;
  gw_engine.GET("/proxy/gateway/api/v1/discovery/:name", [&](Context& c) {
    c.json(200, {{"id", 1}, {"name", "manager"}, {"back_url", manager_url}, {"status", true}});
  });
  ::tools::http::testing::TestServer gw_server(gw_engine);

  auto log = ::tools::logging::new_logger();
  log->set_level(::tools::logging::Level::Error);
  auto http = ::tools::remote::NewHTTPClientService();
  ::tools::remote::gateway_client::Config gcfg{.Name = "dashboard",
                                               .DiscoveryAddress = gw_server.url(""),
                                               .ModuleToken = ::manager::api::http::testing::kModuleSecret};
  auto gateway = ::tools::remote::gateway_client::NewClient(http, gcfg, log);
  auto manager = ::tools::remote::manager_client::NewManagerHTTPClient(
      http, gateway, "dashboard", ::manager::api::http::testing::kModuleSecret, {.log = log});
  ::tools::platform::TimerService timers;
  ::tools::module::DefaultCacheBackend cache(timers);
  auto auth = ::tools::middleware::NewAuthMiddleware(
      std::make_shared<::tools::module::ManagerClientAccess>(manager), "",
      {.cache = &cache, .logger = log, .user_ttl = ::dashboard::config::kUserTokenTtl});
  ::tools::testing::TempDir dir;
  fs::create_directories(dir.path() / "tmp");
  std::ofstream(dir.path() / "tmp" / "svg-1") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  auto audit = ::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {});
  ::dashboard::api::http::RouterDependencies d;
  d.auth = auth;
  d.user_logger = std::make_shared<::dashboard::api::http::middleware::UserLogger>(
      [](const ::tools::user_context::UserContext&, std::uint64_t) -> ::tools::platform::Result<std::string> {
        return std::string("ann");
      },
      [&] { return *audit; }, log);
  d.rest = ::tools::rest_service::NewRestService();
  d.tracer = std::make_shared<::tools::tracing::W3CPropagator>();
  d.log = log;
  d.system_log = std::make_shared<DiscardLines>();
  d.tmp_storage = dir.path() / "tmp";
  d.health_check = [](Context& c) { c.json(200, {{"success", 1}}); };
  d.metrics = [](Context& c) { c.json(200, {{"cpu", 0}}); };
  auto router = ::dashboard::api::http::NewRouter(std::move(d), {});
  // The service's own server settings as to threads: one I/O thread per CPU and the default bound of
  // handler threads (the test server's own defaults are smaller).
  ::tools::http::testing::TestServer dashboard(router->engine(),
                                               {.io_threads = std::max(1u, std::thread::hardware_concurrency()),
                                                .handler_threads = ::tools::http::ServerSettings{}.handler_threads});

  ::tools::http_client::Client client;
  const ::tools::http_client::Request audited{
      .method = "GET", .url = dashboard.url("/api/v1/svg/static/svg-1"), .headers = {{"Authorization", token}}};
  auto rate = [&](const ::tools::http_client::Request& r, int n) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto res = client.Do(Ctx(), r);
      if (!res || res->status != 200) {
        std::string why = res ? "status " + std::to_string(res->status) + " " + res->body : res.error().what();
        st.SkipWithError((r.url + ": " + why).c_str());
        return 0.0;
      }
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // The reference: the same manager client's check-access call, one exchange on the path the manager
  // serves, as the route's authorization step makes it.
  auto direct_rate = [&](int n) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto res = manager->GetUserAccess(Ctx(), token); !res) {
        st.SkipWithError(("check-access: " + res.error().what()).c_str());
        return 0.0;
      }
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // A second reference: the same check-access call made from a bare handler of the HTTP engine, so one
  // exchange nested in another with nothing else around it. What the audited route keeps of this rate is
  // the share the dashboard's own work (middleware, audit record, file) leaves; the rest of the distance
  // to the direct call is the extra exchange and its thread wake-ups.
  ::tools::http::Engine bare_engine;
  bare_engine.GET("/nested", [&](Context& c) {
    auto r = manager->GetUserAccess(Ctx(), token);
    c.text(r ? 200 : 500, r ? "ok" : r.error().what());
  });
  ::tools::http::testing::TestServer bare(bare_engine);
  const ::tools::http_client::Request nested{.method = "GET", .url = bare.url("/nested")};
  // Under load: a connection of each caller's own to the dashboard; the manager client is the one the
  // route uses, shared as the service shares it.
  std::vector<::tools::http_client::Client> callers(kClients);
  auto audited_one = [&](int k) -> std::string {
    auto res = callers[k].Do(Ctx(), audited);
    if (res && res->status == 200) return "";
    return res ? "status " + std::to_string(res->status) + " " + res->body : res.error().what();
  };
  auto direct_one = [&](int) -> std::string {
    auto res = manager->GetUserAccess(Ctx(), token);
    return res ? "" : "check-access: " + res.error().what();
  };
  (void)rate(audited, 20);  // warm: connections, the snapshot cache of the manager
  (void)direct_rate(20);
  (void)rate(nested, 20);
  (void)concurrent_rate(st, 20, audited_one);
  (void)concurrent_rate(st, 20, direct_one);
  double audited_rps = 0, direct_rps = 0, nested_rps = 0, loaded_audited_rps = 0, loaded_direct_rps = 0;
  for (auto _ : st) {
    // Turns of each, so that the machine's noise falls on each alike.
    loaded_audited_rps += concurrent_rate(st, 200, audited_one);
    loaded_direct_rps += concurrent_rate(st, 200, direct_one);
    audited_rps += rate(audited, 200);
    direct_rps += direct_rate(200);
    nested_rps += rate(nested, 200);
  }
  st.counters["audited_rps"] = loaded_audited_rps / st.iterations();
  st.counters["check_access_rps"] = loaded_direct_rps / st.iterations();
  st.counters["ratio"] = loaded_direct_rps > 0 ? loaded_audited_rps / loaded_direct_rps : 0;
  st.counters["sequential_audited_rps"] = audited_rps / st.iterations();
  st.counters["sequential_check_access_rps"] = direct_rps / st.iterations();
  st.counters["sequential_nested_check_rps"] = nested_rps / st.iterations();
  st.counters["sequential_ratio"] = direct_rps > 0 ? audited_rps / direct_rps : 0;
  st.counters["sequential_ratio_to_nested"] = nested_rps > 0 ? audited_rps / nested_rps : 0;
}
BENCHMARK(BM_AuditedStaticFileNextToCheckAccess)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
