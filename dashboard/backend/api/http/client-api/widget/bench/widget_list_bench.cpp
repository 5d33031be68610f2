// GET /api/v1/widget through the dashboard's router and chain: a page of 30 among 10,000 widgets that the
// caller sees through a group row, next to the same count, page and rights-map statements sent straight
// through libpq on one connection, in the same run; the ratio (route / statements) is printed at the end
// (target >= 0.5). The manager's owners call of the page (LoadUsers on a loopback stub) is measured apart.
// Needs the servers of scripts/servers.sh.
//   build/bench/dashboard_api_http_client_api_widget_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/api/http/client-api/widget/widget.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/api/http/testing_bench.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace {

namespace module = ::tools::module;
namespace ars = dashboard::internal::services::access_rights_service;
using ::app_types::type_module::UserAccessInfo;
using ::tools::http::Context;
using ::tools::platform::Ctx;

using dashboard::api::http::testing::die;
using dashboard::api::http::testing::QuietLines;

// User 5000 owns nothing and has no user rights in the loaded data, where owners run from 1 to 200
// and users with rights from 1 to 300. Only groups 3, 4 and 5 make widgets visible.
UserAccessInfo bench_caller() {
  return UserAccessInfo{.has_access_codes = std::vector<std::int64_t>{4},
                        .user_id = 5000,
                        .groups_id = std::vector<std::uint64_t>{3, 4, 5},
                        .is_super_user = false};
}

// Answers the access check in process, with the same caller for any token, so the route's time
// holds no network call for authentication.
struct Tokens : module::ManagerAccess {
  ::tools::platform::Result<module::ModuleHasAccessResponse> GetUserAccess(const Ctx&, const std::string&) override {
    return module::ModuleHasAccessResponse{0, bench_caller()};
  }
  ::tools::platform::Result<std::optional<module::ShareResponse>> GetSharedUserAccess(const Ctx&,
                                                                                      const std::string&) override {
    return ::tools::platform::fail("no share links here");
  }
};

// The manager's users: every id asked.
struct Users {
  // Builds a user for each id in the query, so id 7 comes back with username "u7"; without ids the
  // answer is an empty array.
  Users() {
    e.group("/api/module/v1").GET("/user", [](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      auto it = c.request().query().find("ids");
      if (it != c.request().query().end())
        for (const std::string& id : it->second) a.push_back({{"id", std::stoull(id)}, {"username", "u" + id}});
      c.json(200, a);
    });
    // Started after the route is registered, and declared after e so that it stops before the
    // engine is destroyed.
    s = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  ::tools::http::Engine e;
  std::unique_ptr<::tools::http::testing::TestServer> s;
};

// The database, the stub manager and the whole dashboard chain, built once and shared by the
// benchmarks. Members are destroyed in reverse order, so the server stops before the router, and
// the pool goes before the database; new members need a place that keeps this.
struct World {
  ::tools::testing::PgDatabase pg;
  Users users;
  ::tools::remote::gateway_client::testing::FakeGateway gateway;
  std::shared_ptr<::tools::logging::Logger> log;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  std::shared_ptr<::tools::db::Pool> pool;
  std::shared_ptr<ars::Service> rights;
  std::shared_ptr<dashboard::api::http::client_api::widget::Handler> handler;
  ::tools::platform::TimerService timers;
  // Takes timers by name in its initializer, so timers must stay declared above it.
  module::DefaultCacheBackend cache{timers};
  std::unique_ptr<dashboard::api::http::Router> router;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  // Ids for the separate measurement of the manager call.
  std::vector<std::uint64_t> page_owners;
  // A connection of its own outside the pool, used for the plain statements.
  PGconn* raw = nullptr;

  World() {
    namespace db = dashboard::internal::repository::db;
    namespace ws = dashboard::internal::services::widget_service;
    auto ctx = ::tools::testing::test_ctx();
    auto conn = pg.connect();
    auto runner = dashboard::internal::migrations::new_runner(*conn, "1.7.0.5");
    // The tables must exist before the load script fills them.
    if (!runner || !(*runner)->migrate(ctx)) die("migrations");
    // Loads 20,000 widgets over ten components and 200 owners. Even ids, half of them, get a row
    // for group 3 + id % 3, which is 3, 4 or 5, so the caller sees them all; id 4 goes to group 4.
    // Each widget is dated one second before the previous one, which gives the sort by create_date
    // a definite order. ANALYZE refreshes the planner's statistics after the bulk insert.
    const char* load = R"sql(
INSERT INTO component (create_date, update_date, name, config, is_default_component)
  SELECT now(), now(), 'c' || g, convert_to('{}', 'UTF8'), true FROM generate_series(1, 10) g;
INSERT INTO widget (create_date, update_date, name, description, data_options, view_options, component_id,
                    component_changed, owner_id)
  SELECT now() - g * interval '1 second', now(), 'widget ' || g, 'd', convert_to('[]', 'UTF8'),
         convert_to('{}', 'UTF8'), (SELECT min(id) FROM component) + g % 10, false, 1 + g % 200
  FROM generate_series(1, 20000) g;
INSERT INTO owners (entity_type, entity_id, owner_id) SELECT 'widget', id, owner_id FROM widget;
INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right)
  SELECT 'widget', id, 3 + id % 3, 1 + id % 3 FROM widget WHERE id % 2 = 0;
INSERT INTO users_rights (entity_type, entity_id, user_id, access_right)
  SELECT 'widget', id, 1 + id % 300, 1 FROM widget;
ANALYZE;
)sql";
    if (auto st = conn->exec_script(ctx, load); !st) die(st.error().what());
    log = ::tools::logging::new_logger();
    // Raised to Warn so that informational lines do not add to the measured time.
    log->set_level(::tools::logging::Level::Warn);
    // The gateway resolves "manager" to the loopback stub, so the client built below makes real
    // HTTP calls without leaving the machine.
    gateway.set("manager", users.s->url(""));
    namespace gw = ::tools::remote::gateway_client::testing;
    manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions(log));
    ::tools::db::PoolOptions po;
    po.max_open = 8;
    pool = pg.pool(po);
    // The extractor and the injector share one pool, and the repositories and services below reach
    // the database through them.
    auto ext = ::db_connector::tx::NewDBExtractor(pool);
    auto inj = ::db_connector::tx::NewDBInjector(pool);
    auto repos = db::NewRepositories(ext, log);
    auto rights_repo = ars::NewAccessRightsRepo(ext);
    rights = ars::NewAccessRightsService(rights_repo, manager, log);
    auto columns = std::make_shared<const dashboard::internal::services::data_option_service::DataOptionService>();
    // The use case gets the same repositories, manager client and rights objects as this service,
    // so both work on one set of data.
    auto service = ws::NewWidgetService({.manager = manager,
                                         .injector = inj,
                                         .widgets = repos.widgets,
                                         .rights = rights_repo,
                                         .components = repos.components,
                                         .widget_columns = repos.widget_columns,
                                         .data_options = columns,
                                         .log = log});
    auto uc = dashboard::internal::use_cases::widget_use_case::NewWidgetUseCase(
        {.manager = manager,
         .roles = dashboard::internal::services::role_model_service::NewRoleModelService(),
         .rights = rights,
         .widget_service = service,
         .data_options = columns,
         .injector = inj,
         .widgets = repos.widgets,
         .widget_columns = repos.widget_columns,
         .layers = repos.layers,
         .components = repos.components,
         .log = log});
    handler = std::make_shared<dashboard::api::http::client_api::widget::Handler>(
        uc, ::tools::rest_service::NewRestService(),
        dashboard::api::http::client_api::widget::ShareScope{.projects = repos.projects, .layers = repos.layers});
    dashboard::api::http::RouterDependencies d;
    // Keeps a bare pointer to cache, which as a member of World outlives the router holding this
    // middleware.
    d.auth = ::tools::middleware::NewAuthMiddleware(std::make_shared<Tokens>(), "", {.cache = &cache, .logger = log});
    d.user_logger = std::make_shared<dashboard::api::http::middleware::UserLogger>(
        [](const ::tools::user_context::UserContext&, std::uint64_t) -> ::tools::platform::Result<std::string> {
          return std::string();
        },
        [] { return *::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {}); }, log);
    d.rest = ::tools::rest_service::NewRestService();
    d.tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    d.log = log;
    d.system_log = std::make_shared<QuietLines>();
    d.tmp_storage = "/nonexistent";
    d.health_check = [](Context& c) { c.json(200, {{"success", 1}}); };
    d.metrics = [](Context& c) { c.json(200, {{"cpu", 0}}); };
    dashboard::api::http::Handlers h;
    // Only the measured route gets a handler. The lambda copies the shared pointer, so the handler
    // lives as long as the map's entry.
    h["widget List"] = [hd = handler](Context& c) { hd->List(c); };
    router = dashboard::api::http::NewRouter(std::move(d), std::move(h));
    // Serves the router's own engine, so a request passes through the middleware chain and not
    // straight into the handler.
    server = std::make_unique<::tools::http::testing::TestServer>(router->engine());

    // Counts what the group rows expose and prints it with the results, so a change in the loaded
    // data is noticed.
    auto visible =
        conn->query_row(ctx,
                        "SELECT count(*) AS n FROM widget w WHERE id IN (SELECT entity_id FROM groups_rights "
                        "WHERE entity_type = 'widget' AND group_id IN (3, 4, 5))");
    std::printf("widgets: 20000, visible to the caller through group rows: %lld\n",
                static_cast<long long>(*visible->get<std::int64_t>("n")));
    // Gives the 30 distinct ids from 2 to 31, all within the range of loaded owners.
    for (std::uint64_t i = 1; i <= 30; ++i) page_owners.push_back(1 + i % 200);
    raw = PQconnectdb(pg.dsn().c_str());
    if (PQstatus(raw) != CONNECTION_OK) die(PQerrorMessage(raw));
  }
  // Runs before the members are destroyed, so the connection closes while the database still
  // exists.
  ~World() { PQfinish(raw); }

  // Puts the caller into a context directly, for code that asks for rights without going through
  // the authentication middleware.
  Ctx as_caller() const {
    return ::tools::user_context::UserContext::New(
        Ctx(), {::tools::user_context::WithUserInfo(std::make_shared<UserAccessInfo>(bench_caller()))});
  }
};

// Built on the first call and kept until the program ends. main makes that call before the
// benchmarks start, so no measurement includes the setup.
World& world() {
  static World w;
  return w;
}

// Measures whole requests, one after another from one client. The client is created outside the
// loop, and parsing the JSON answer is inside it, so that parsing counts towards the route's time.
void BM_GetWidgetPage(benchmark::State& state) {
  auto& w = world();
  ::tools::http_client::Client client;
  const std::string url = w.server->url("/api/v1/widget?limit=30");
  std::size_t rows = 0;
  for (auto _ : state) {
    // The value of the Authorization header does not matter, since Tokens accepts whatever it is
    // given.
    auto r = client.Do(Ctx(), {"GET", url, {{"Authorization", "bench"}}, ""});
    if (!r || r->status != 200) {
      state.SkipWithError(r ? r->body.c_str() : r.error().what().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    rows = nlohmann::json::parse(r->body)["rows"].size();
  }
  // Reported so that the output shows whether pages were full, which means 30 rows here.
  state.counters["rows"] = static_cast<double>(rows);
  // One item per iteration turns the rate into pages per second, the same unit as in the
  // statements benchmark.
  state.SetItemsProcessed(state.iterations());
}
// Wall time is needed because most of the work happens on server threads and in the database,
// which the CPU time of this thread would miss. Three repetitions give the median that main reads.
BENCHMARK(BM_GetWidgetPage)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// A statement with text parameters through libpq; false on an error.
bool run(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
  // Rewrites each '?' as $1, $2 and so on, the form libpq expects: "a = ? AND b = ?" becomes "a =
  // $1 AND b = $2". Quotes are not looked at, so the statement must not hold a literal question
  // mark.
  std::string text;
  int n = 0;
  for (char ch : sql) {
    if (ch == '?') text += "$" + std::to_string(++n);
    else text += ch;
  }
  // These pointers refer into params, which must stay unchanged until the call returns.
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* res =
      PQexecParams(c, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  // An empty result also counts as success, as long as the statement is one that returns rows.
  const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
  PQclear(res);
  return ok;
}

// The same count, page and three rights-map statements, straight through libpq.
void BM_StatementsThroughLibpq(benchmark::State& state) {
  auto& w = world();
  auto ctx = w.as_caller();
  // The condition comes from the same rights service the route uses, so both sides filter widgets
  // by the same rule for the same caller.
  auto access = w.rights->QueryAccessRights(ctx, {.Entity = ars::kEntityWidget, .Right = ars::kAccessRead});
  auto base = ::db_connector::Query("widget").where(access);
  // The count is taken from the query before order and limit are added, so it covers every visible
  // widget and not just the page.
  auto count = base.to_count_sql(::tools::db::Dialect::Postgres);
  auto page = base.order("create_date DESC").limit(30).offset(0).to_sql(::tools::db::Dialect::Postgres);
  auto texts = [](const ::tools::db::Params& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.to_text());
    return out;
  };
  // Converted once, outside the timed loop; the placeholders are still rewritten in each
  // iteration.
  const auto count_params = texts(count.params), page_params = texts(page.params);
  for (auto _ : state) {
    bool ok = run(w.raw, count.text, count_params);
    // The page is not sent through run, because its rows are needed to build the id list below.
    PGresult* res = nullptr;
    {
      std::string text;
      int n = 0;
      for (char ch : page.text) {
        if (ch == '?') text += "$" + std::to_string(++n);
        else text += ch;
      }
      std::vector<const char*> values;
      for (const auto& p : page_params) values.push_back(p.c_str());
      res = PQexecParams(w.raw, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                         0);
      ok = ok && PQresultStatus(res) == PGRES_TUPLES_OK;
    }
    // Joins the first column of the page into a PostgreSQL array literal such as "{2,4,6}", which
    // travels as one text parameter and is cast to bigint[]. An empty page gives "{}", which
    // matches nothing.
    std::string ids = "{";
    for (int i = 0; res && i < PQntuples(res); ++i) ids += (i ? "," : "") + std::string(PQgetvalue(res, i, 0));
    ids += "}";
    // The ids were copied into a string above, so the result can be released before the next
    // statements.
    PQclear(res);
    // The chain stops at the first failure. The last two statements find nothing for user 5000,
    // but each still costs a round trip.
    ok = ok &&
         run(w.raw,
             "SELECT entity_id, access_right FROM groups_rights WHERE entity_type = 'widget' AND entity_id = "
             "ANY(?::bigint[]) AND group_id = ANY(?::bigint[])",
             {ids, "{3,4,5}"}) &&
         run(w.raw,
             "SELECT entity_id, access_right FROM users_rights WHERE entity_type = 'widget' AND entity_id = "
             "ANY(?::bigint[]) AND user_id = ANY(?::bigint[])",
             {ids, "{5000}"}) &&
         run(w.raw,
             "SELECT entity_id, owner_id FROM owners WHERE entity_type = 'widget' AND entity_id = ANY(?::bigint[]) "
             "AND owner_id = ANY(?::bigint[])",
             {ids, "{5000}"});
    if (!ok) {
      // The message is read straight after the failed chain, since the connection keeps only that
      // of its latest operation.
      state.SkipWithError(PQerrorMessage(w.raw));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatementsThroughLibpq)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The manager's owners call of one page, on its own.
void BM_ManagerOwnersCall(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // Sends the 30 ids to the stub over loopback HTTP, so this shows the cost of the client and
    // transport with next to no work in the manager.
    auto r = w.manager->LoadUsers(Ctx(), w.page_owners);
    if (!r) {
      state.SkipWithError(r.error().what().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerOwnersCall)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the world up front, so a failure in the setup ends the program before anything is
  // measured.
  world();
  ::tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  // The names must match the benchmark functions exactly, since the reporter is asked for each
  // median by name.
  const double route = rates.median("BM_GetWidgetPage"), sql = rates.median("BM_StatementsThroughLibpq"),
               owners = rates.median("BM_ManagerOwnersCall");
  // Both values are rates, so 400 pages/s against 800 for the statements prints 0.500. A benchmark
  // without a rate prints 0 instead of dividing by zero.
  std::printf("GET /widget page / its statements through libpq: %.3f (target >= 0.5)\n", sql > 0 ? route / sql : 0);
  // Turns the rate into time per call: 2000 calls/s is 500 us each.
  std::printf("manager owners call alone: %.0f calls/s (%.0f us each)\n", owners, owners > 0 ? 1e6 / owners : 0);
  return 0;
}
