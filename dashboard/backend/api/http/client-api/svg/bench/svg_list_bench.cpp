// GET /api/v1/svg?order_by=author through the dashboard's router (token check cached, the audit step over the
// users mirror, the list with its owners), a page of 30 among 10,000 pictures whose 200 owners are in the
// mirror, next to the page and count statements of the same list sent through libpq in the same run; target
// route rate / libpq rate >= 0.5. Needs the loopback PostgreSQL of scripts/servers.sh.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/api/http/client-api/svg/svg.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"

namespace {

namespace module = ::tools::module;
using ::tools::platform::Ctx;

// BM_Route looks for this total as literal text in the answer, so a change here needs the same
// change there.
constexpr int kPictures = 10'000;
// Pictures get owner 1 + g % 200, which runs from 1 to 200: g = 199 gives 200 and g = 200 gives 1.
// Each owner thus has 50 pictures, and each owner id has a row in the mirror.
constexpr int kOwners = 200;

// Accepts any token as user 1 without a network call. That id is among the seeded users, so the
// audit step has a name to find.
struct TokenCheck : module::ManagerAccess {
  ::tools::platform::Result<module::ModuleHasAccessResponse> GetUserAccess(const Ctx&, const std::string&) override {
    module::UserAccessInfo u;
    u.user_id = 1;
    u.has_access_codes = std::vector<std::int64_t>{1};
    return module::ModuleHasAccessResponse{0, u};
  }
  ::tools::platform::Result<std::optional<module::ShareResponse>> GetSharedUserAccess(const Ctx&,
                                                                                      const std::string&) override {
    return ::tools::platform::fail("no share links");
  }
};

// Fills the storage dependency the use case asks for. Uploading and reading fail, so a benchmark
// that came to depend on storage would show an error rather than measure a fake.
struct NoStorage : ::tools::remote::cloud_storage::Interface {
  ::tools::platform::Status Delete(const Ctx&, const ::tools::remote::cloud_storage::RequestDelete&) override {
    return {};
  }
  ::tools::platform::Result<::tools::remote::cloud_storage::ResponseUploadStatic> UploadStatic(
      const Ctx&, const ::tools::remote::cloud_storage::RequestUploadStatic&) override {
    return ::tools::platform::fail("not used");
  }
  ::tools::platform::Result<std::unique_ptr<std::istream>> GetStaticFile(const Ctx&, const std::string&) override {
    return ::tools::platform::fail("not used");
  }
};

// Drops its lines, so that writing the system log does not count in the route's rate.
struct NoLines : ::tools::logging::LineLogger {
  void InfoStr(const Ctx&, const std::string&) override {}
  void ErrorStr(const Ctx&, const std::string&) override {}
};

// The whole dashboard stack over one temporary database. Members are initialised in declaration
// order, so the timers must stand before the cache that takes them. The router borrows the cache
// and the audit logger by address, so the object must stay in place while requests run.
struct World {
  ::tools::testing::PgDatabase pg;
  ::tools::testing::TempDir dir;
  ::tools::platform::TimerService timers;
  module::DefaultCacheBackend cache{timers};
  std::shared_ptr<::tools::logging::Logger> log = [] {
    auto l = ::tools::logging::new_logger();
    l->set_output(std::make_shared<::tools::logging::DiscardWriter>());
    return l;
  }();
  std::shared_ptr<::tools::platform::Executor> background =
      std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{.name = "bench-bg"});
  std::unique_ptr<dashboard::api::http::Router> router;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  std::unique_ptr<::tools::logging::user_logger::UserLogger> audit;

  // Order matters: the migrations create the tables, the seed fills them, the repositories and use
  // case are wired over the pool, and the server starts last, when the router is complete. A
  // failed migration or seed aborts, since rates over missing rows would mean nothing.
  World() {
    auto uc = ::tools::user_context::UserContext::New(::tools::testing::test_ctx());
    auto conn = pg.connect();
    auto runner = dashboard::internal::migrations::new_runner(*conn, "1.7.0.5");
    if (!runner || !(*runner)->migrate(uc)) std::abort();
    auto pool = pg.pool();
    // The rows are generated inside PostgreSQL by generate_series, so seeding 10,000 pictures
    // takes one script instead of a round trip per row. The area values are small JSON texts
    // stored as bytes, such as {"x": 7} for g = 7. ANALYZE comes at the end so that the planner
    // has statistics on the filled tables for both benchmarks.
    auto st = pool->exec_script(
        uc,
        "INSERT INTO app_users_read_only (id, username, first_name, middle_name, last_name, email) "
        "SELECT g, 'user' || g, 'First' || g, 'M', 'Last' || (g % 37), 'u' || g || '@x' FROM generate_series(1, " +
            std::to_string(kOwners) +
            ") g; "
            "INSERT INTO svg (create_date, update_date, name, svg_path, owner_id, search, area_values) "
            "SELECT now(), now(), 'picture ' || g, 'svg/' || g, 1 + g % " +
            std::to_string(kOwners) +
            ", 'picture ' || g, convert_to('{\"x\": ' || g || '}', 'UTF8') FROM generate_series(1, " +
            std::to_string(kPictures) + ") g; ANALYZE svg; ANALYZE app_users_read_only");
    if (!st) {
      std::fprintf(stderr, "seed failed: %s\n", st.error().what().c_str());
      std::abort();
    }
    auto ext = db_connector::tx::NewDBExtractor(pool);
    auto inj = db_connector::tx::NewDBInjector(pool);
    auto users = dashboard::internal::repository::users_repo::NewUsersRepo(ext);
    auto tmp =
        dashboard::internal::repository::NewFileSystemRepo(dir.path().string(), timers, log, [](const std::string&) {});
    auto rest = ::tools::rest_service::NewRestService();
    auto svg_uc = dashboard::internal::use_cases::svg_use_case::NewUseCase(
        {.svgs = dashboard::internal::repository::db::NewSvgRepo(ext),
         .service = dashboard::internal::services::svg_service::NewSvgService(users),
         .injector = inj,
         .tmp = *tmp,
         .storage = std::make_shared<NoStorage>(),
         .role_model = dashboard::internal::services::role_model_service::NewRoleModelService(),
         .background = background,
         .log = log});
    auto h = std::make_shared<dashboard::api::http::client_api::svg::Handler>(rest, svg_uc);
    auto a = ::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {});
    audit = std::make_unique<::tools::logging::user_logger::UserLogger>(std::move(*a));
    dashboard::api::http::RouterDependencies d;
    d.auth =
        ::tools::middleware::NewAuthMiddleware(std::make_shared<TokenCheck>(), "", {.cache = &cache, .logger = log});
    // The second function reads the audit member when it is called, so that member has to be set
    // before the first request; it is filled a few lines above.
    d.user_logger = std::make_shared<dashboard::api::http::middleware::UserLogger>(
        [users](const ::tools::user_context::UserContext& c, std::uint64_t id) { return users->GetUsername(c, id); },
        [this] { return *audit; }, log);
    d.rest = rest;
    d.tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    d.log = log;
    d.system_log = std::make_shared<NoLines>();
    d.tmp_storage = dir.path();
    d.health_check = [](::tools::http::Context& c) { c.status(200); };
    d.metrics = [](::tools::http::Context& c) { c.status(200); };
    // Only the list handler is supplied, under the route name the router looks it up by.
    router =
        dashboard::api::http::NewRouter(std::move(d), {{"svg List", [h](::tools::http::Context& c) { h->List(c); }}});
    server = std::make_unique<::tools::http::testing::TestServer>(router->engine());
  }
};

// Built on the first call and shared from then on, so both benchmarks read the same rows. Each
// calls it before its timed loop, which keeps migration and seeding out of the rates.
World& world() {
  static World w;
  return w;
}

// The client is created outside the loop and reused, as the libpq side reuses its connection. One
// iteration is one full request.
void BM_Route(benchmark::State& st) {
  auto& w = world();
  ::tools::http_client::Client client;
  const std::string url = w.server->url("/api/v1/svg?order_by=author");
  for (auto _ : st) {
    auto r = client.Do(Ctx(), {"GET", url, {{"Authorization", "t"}}, ""});
    // The total is checked on each answer, so an error page or a list over the wrong number of
    // rows stops the run instead of counting as a fast request.
    if (!r || r->status != 200 || r->body.find("\"total\":10000") == std::string::npos) {
      st.SkipWithError("the route did not answer the page");
      return;
    }
    benchmark::DoNotOptimize(r->body);
  }
  st.SetItemsProcessed(st.iterations());
}

// The baseline: the same view and order sent straight to the same database. One iteration is the
// page and the count together, to match what one list request answers.
void BM_Libpq(benchmark::State& st) {
  auto& w = world();
  PGconn* c = PQconnectdb(w.pg.url().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    st.SkipWithError("libpq connect failed");
    return;
  }
  for (auto _ : st) {
    // The null types let the server infer them, and null lengths and formats mean text parameters,
    // hence "30" and "0" as strings. The final 0 asks for text results.
    PGresult* page = PQexecParams(c, "SELECT * FROM view_svg ORDER BY author LIMIT $1 OFFSET $2", 2, nullptr,
                                  (const char* const[]){"30", "0"}, nullptr, nullptr, 0);
    PGresult* count = PQexec(c, "SELECT count(*) FROM view_svg");
    if (PQresultStatus(page) != PGRES_TUPLES_OK || PQntuples(page) != 30 || PQresultStatus(count) != PGRES_TUPLES_OK) {
      st.SkipWithError("libpq statements failed");
    }
    // Row 29 is the last of the 30, counted from zero.
    benchmark::DoNotOptimize(PQgetvalue(page, 29, 0));
    // libpq leaves results to the caller, so both are released in each iteration; otherwise memory
    // would grow with the iteration count.
    PQclear(page);
    PQclear(count);
  }
  PQfinish(c);
  st.SetItemsProcessed(st.iterations());
}

// Wall time is used because the work is done in server threads and in the PostgreSQL process,
// which the CPU time of the benchmark's own thread would leave out.
BENCHMARK(BM_Route)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Libpq)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::tools::testing::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Rates are items per second, so a higher ratio is better for the route: 600 requests against
  // 1,000 libpq pairs would give 0.6. The names must match the registered functions.
  const double ratio = reporter.ratio("BM_Route", "BM_Libpq");
  std::printf("svg list route / libpq page and count: %.3f (target >= 0.5)\n", ratio);
  benchmark::Shutdown();
  // The target is only printed; the exit code does not depend on the ratio.
  return 0;
}
