// A dataset list page narrowed by QueryAccessRights next to the same SQL text and parameters sent straight
// through libpq on one connection, in the same run (10,000 datasets, 100,000 user and group rows, a caller
// in 20 of 200 groups); the ratio (narrowed page / libpq calls per second) is printed at the end. Beside
// them: POST /api/module/v1/check-access through the manager's route table and authentication chain with
// a warm and a cold snapshot (p50 and p99 in microseconds). Needs the servers of scripts/servers.sh.
//   build/bench/manager_access_rights_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/db/dialect.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "manager/backend/api/http/route_overrides.hpp"
#include "manager/backend/api/http/router.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"
// after the headers above: these declare manager::internal::tools
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace {

namespace ars = manager::internal::services::access_rights_service;
namespace ar = manager::internal::repository::access_rights_repo;
namespace mm = manager::internal::migrations;
namespace uc = ::tools::user_context;
namespace mhttp = manager::api::http;
using ::app_types::type_module::UserAccessInfo;

// Given to the module middleware in World and sent as the Module-Token header by check_access; the
// two must be equal for the calls to get through.
constexpr const char* kSecret = "bench-module-secret";

// The access log is not what is measured.
class QuietLog final : public tools::logging::LineLogger {
 public:
  void InfoStr(const tools::platform::Ctx&, const std::string&) override {}
  void ErrorStr(const tools::platform::Ctx&, const std::string&) override {}
};

// Set-up runs in a constructor, where there is no benchmark state to report to, so the process
// ends. Being noreturn, it lets the code after each check rely on the checked value.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::exit(1);
}

// Builds everything both measurements share. Order of declaration counts: members are destroyed
// from last to first, so the server stops before the router whose engine it serves, and the
// databases at the top go last.
struct World {
  tools::testing::PgDatabase pg;
  tools::testing::RedisDb rdb, tokens;
  std::shared_ptr<tools::db::Pool> pool;
  std::shared_ptr<::db_connector::tx::Extractor> extractor;
  std::shared_ptr<ars::Service> rights;
  UserAccessInfo caller;
  // Owned by this struct and closed in the destructor.
  PGconn* raw = nullptr;

  // check-access
  std::shared_ptr<manager::internal::cache::user_access_cache::Interface> cache;
  std::unique_ptr<manager::api::http::module_api::check_access::Handler> handler;
  std::unique_ptr<mhttp::Router> router;
  std::unique_ptr<tools::http::Server> server;
  std::string token;

  World() {
    auto conn = pg.connect();
    auto deps = mm::data::field_encryption_deps(manager::config::Config{});
    auto runner = mm::new_runner(*conn, manager::config::kBuildVersion, deps);
    if (!runner || !(*runner)->migrate(::tools::testing::test_ctx())) die("migrations");
    // Spreads rows evenly by arithmetic on ids. The 2,000 users fall into 200 groups of 10. Each
    // dataset gets five user rows and five group rows (k from 0 to 4), which makes 50,000 of each,
    // with levels cycling through 0 to 3: dataset 1 has the user levels 1, 2, 3, 0, 1. ANALYZE
    // gives the planner fresh statistics right after the bulk load, so that plans do not change
    // midway when they would otherwise be gathered.
    const char* load = R"sql(
INSERT INTO role (name) VALUES ('readers');
INSERT INTO role_module_right (role_id, module_name, right_code) SELECT id, 'dashboard', 1 FROM role;
INSERT INTO app_users (username, search, role_id, create_date, update_date)
  SELECT 'u' || g, 'u' || g, (SELECT id FROM role), now(), now() FROM generate_series(1, 2000) g;
INSERT INTO "group" (name, search) SELECT 'g' || g, 'g' || g FROM generate_series(1, 200) g;
INSERT INTO group_users (group_id, users_id)
  SELECT g.id, u.id FROM "group" g JOIN app_users u ON u.id % 200 = g.id % 200;
INSERT INTO dataset (name, create_date, update_date) SELECT 'dataset ' || g, now(), now() FROM generate_series(1, 10000) g;
INSERT INTO owners (entity_type, entity_id, owner_id)
  SELECT 'dataset', d.id, (SELECT min(id) FROM app_users) + (d.id * 7) % 2000 FROM dataset d;
INSERT INTO users_rights (entity_type, entity_id, user_id, access_right)
  SELECT 'dataset', d.id, (SELECT min(id) FROM app_users) + (d.id * 13 + k * 401) % 2000, (d.id + k) % 4
  FROM dataset d, generate_series(0, 4) k ON CONFLICT DO NOTHING;
INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right)
  SELECT 'dataset', d.id, (SELECT min(id) FROM "group") + (d.id * 3 + k * 41) % 200, (d.id + 2 * k) % 4
  FROM dataset d, generate_series(0, 4) k ON CONFLICT DO NOTHING;
ANALYZE;
)sql";
    if (auto st = conn->exec_script(::tools::testing::test_ctx(), load); !st) die(st.error().what());
    auto uid = conn->query_row(::tools::testing::test_ctx(), "SELECT min(id) AS id FROM app_users");
    if (!uid) die(uid.error().what());
    // The lowest user id is also the base of the owner formula, so the caller owns the datasets
    // where id * 7 is divisible by 2000: with ids 1 to 10000 these are 2000, 4000 and so on, five
    // in all.
    caller.user_id = static_cast<std::uint64_t>(*uid->get<std::int64_t>("id"));
    caller.has_access_codes = std::vector<std::int64_t>{4};
    // The caller in 20 groups.
    auto gs = conn->query(::tools::testing::test_ctx(), "SELECT id FROM \"group\" ORDER BY id LIMIT 20");
    caller.groups_id = std::vector<std::uint64_t>{};
    for (const auto& r : gs->rows) {
      auto g = static_cast<std::uint64_t>(*r.get<std::int64_t>("id"));
      // Membership goes both into the snapshot, which the list page reads, and into the table, so
      // the two agree. The load may already have put the caller in one of these groups, hence ON
      // CONFLICT DO NOTHING.
      caller.groups_id->push_back(g);
      (void)conn->exec(::tools::testing::test_ctx(),
                       "INSERT INTO group_users (group_id, users_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                       {static_cast<std::int64_t>(g), static_cast<std::int64_t>(*caller.user_id)});
    }
    auto counts =
        conn->query_row(::tools::testing::test_ctx(),
                        "SELECT (SELECT count(*) FROM users_rights) + (SELECT count(*) FROM groups_rights) AS n");
    std::printf("rows: %lld user and group rights over 10000 datasets\n",
                static_cast<long long>(*counts->get<std::int64_t>("n")));

    tools::db::PoolOptions po;
    po.max_open = 16;
    pool = pg.pool(po);
    extractor = ::db_connector::tx::NewDBExtractor(pool);
    // Repository and service share one extractor, so rows and query handles come from the same
    // database.
    rights = ars::NewAccessRightsService(ar::NewAccRightsRepo(extractor), extractor);
    // A separate connection to the same database, outside the pool. PQconnectdb reports failure
    // through the status of the returned object, so the status is what must be checked.
    raw = PQconnectdb(pg.dsn().c_str());
    if (PQstatus(raw) != CONNECTION_OK) die(PQerrorMessage(raw));

    // The manager's module route, served on a loopback port.
    auto users = manager::internal::repository::users_repo::NewUsersRepo(extractor);
    auto role_model = manager::internal::services::role_model_service::NewRoleModelService();
    // Kept as a member because the cold benchmark evicts the caller's snapshots through it.
    cache = manager::internal::cache::user_access_cache::NewRedisCache(rdb.client());
    auto access = manager::internal::services::access_control_service::NewAccessControlService(
        role_model, cache, ::db_connector::tx::DB::from_pool(pool));
    // One JWT service both issues the caller's token below and is handed to the handler and the
    // authentication backend, so the signing key matches.
    auto jwt = manager::internal::tools::jwt_service::NewJWTService("a-signing-key-of-at-least-thirty-two-bytes");
    auto sessions =
        manager::internal::repository::token_repo::NewTokenRepository(tokens.client(), ::tools::logging::new_logger());
    auto rest = tools::rest_service::NewRestService();
    // The role_module_access callback answers with an empty list at once, so it adds no query to
    // the measured calls.
    handler = std::make_unique<manager::api::http::module_api::check_access::Handler>(
        manager::api::http::module_api::check_access::Deps{
            .rest = rest,
            .access_control = access,
            .role_model = role_model,
            .jwt = jwt,
            .role_module_access = [](const tools::platform::Ctx&, std::uint64_t)
                -> tools::platform::Result<std::vector<manager::internal::models::RoleModuleAccess>> { return {}; },
            .sessions = sessions});
    namespace ab = mhttp::middleware::auth_backends;
    mhttp::RouterDependencies d;
    d.AuthenticationMiddleware = std::make_shared<mhttp::middleware::Authentication>(
        std::vector<ab::BackendPtr>{ab::NewUserAuthBackend({jwt, sessions, users, access}),
                                    ab::NewUserTokenAuthBackend(), ab::NewUserSharedAuthBackend()});
    d.RestService = rest;
    d.Tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    d.AuthorizationMiddleware = std::make_shared<mhttp::middleware::Handler>(rest, nullptr);
    d.LoadModuleMiddleware = std::make_shared<mhttp::middleware::LoadModule>(kSecret);
    d.SystemLog = std::make_shared<QuietLog>();
    mhttp::testing::ResourceHandlers handlers;
    handlers.add(mhttp::bind(*handler, mhttp::check_access_routes()));
    router = mhttp::NewRouter(std::move(d), handlers.routes());
    tools::http::ServerSettings hs;
    hs.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; check_access asks the running server for the
    // actual number.
    hs.port = 0;
    server = std::make_unique<tools::http::Server>(router->engine(), hs);
    if (auto st = server->start(); !st) die(st.error().what());
    // A signed token is not enough by itself for this set-up: it is also stored as the caller's
    // session, for an hour, so that it does not run out during a long benchmark.
    token = *jwt->IssueJWT({*caller.user_id});
    if (!sessions->ReplaceSession(::tools::platform::Ctx(), *caller.user_id, "u1", token, std::chrono::seconds(3600)))
      die("session");
  }
  // PQfinish also accepts a null pointer, and it runs before the members, so the connection is
  // closed while the test database still exists.
  ~World() { PQfinish(raw); }

  // Puts a copy of the snapshot straight into the context, so the list benchmark needs neither
  // Redis nor authentication.
  tools::platform::Ctx as_caller() const {
    return uc::UserContext::New(tools::platform::Ctx(), {uc::WithUserInfo(std::make_shared<UserAccessInfo>(caller))});
  }
};

World& world() {
  static World w;
  return w;
}

// Used by both sides of the ratio, which keeps the page identical: the first 30 accessible
// datasets by id.
db_connector::Sql page_sql(const db_connector::Query& narrowed) {
  return narrowed.table("dataset").select("id, name").order("id").limit(30).to_sql(tools::db::Dialect::Postgres);
}

// Each iteration pays for the whole path of a request: building the condition, rendering the SQL,
// running it on the pool and taking in the rows. Only the context is prepared beforehand.
void BM_NarrowedListPage(benchmark::State& state) {
  auto& w = world();
  const auto ctx = w.as_caller();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto q = w.rights->QueryAccessRights(ctx, {.Entity = ar::kEntityDataset, .Right = 1, .IdColumn = "id"});
    auto sql = page_sql(q.query);
    auto rs = q.db.query(::tools::testing::test_ctx(), sql.text, sql.params);
    if (!rs) {
      state.SkipWithError(rs.error().what().c_str());
      // SkipWithError does not leave a range-based loop by itself, so without the break the
      // failing query would be repeated for all remaining iterations.
      break;
    }
    rows = rs->size();
  }
  // Both list benchmarks report their row count; equal counts show that they fetched the same
  // page.
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations());
}
// Most of a call is spent waiting for the server, which CPU time would leave out, so the rate is
// taken from wall-clock time.
BENCHMARK(BM_NarrowedListPage)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The SQL is produced once before the loop, so only the libpq call and the release of its result
// are timed. This is the baseline for the narrowed page.
void BM_SameSqlThroughLibpq(benchmark::State& state) {
  auto& w = world();
  auto q = w.rights->QueryAccessRights(w.as_caller(), {.Entity = ar::kEntityDataset, .Right = 1, .IdColumn = "id"});
  auto sql = page_sql(q.query);
  // libpq wants numbered parameters, so a text such as "a = ? AND b = ?" has to become "a = $1 AND
  // b = $2".
  const std::string text = tools::db::translate_placeholders(tools::db::Dialect::Postgres, sql.text);
  // The parameters as the toolkit's driver binds them: integers typed int8 (OID 20), texts untyped.
  std::vector<std::string> values;
  std::vector<Oid> types;
  for (const auto& p : sql.params) {
    values.push_back(p.to_text());
    types.push_back(p.kind() == tools::db::Value::Kind::Int ? 20 : 0);
  }
  // Filled only after values is complete: a later push_back could reallocate the vector and move
  // the strings, leaving earlier pointers dangling.
  std::vector<const char*> ptrs;
  for (const auto& v : values) ptrs.push_back(v.c_str());
  int rows = 0;
  for (auto _ : state) {
    // Null lengths and formats mean that all parameters are zero-terminated text; the final 0 asks
    // for results as text too.
    PGresult* r = PQexecParams(w.raw, text.c_str(), static_cast<int>(ptrs.size()), types.data(), ptrs.data(), nullptr,
                               nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQresultErrorMessage(r));
      // The error message belongs to the result, so it is handed over before PQclear. Both paths
      // must release the result, or each iteration would leak one.
      PQclear(r);
      break;
    }
    rows = PQntuples(r);
    PQclear(r);
  }
  state.counters["rows"] = rows;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SameSqlThroughLibpq)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// check-access latencies; cold: the caller's snapshots evicted before each call.
void check_access(benchmark::State& state, bool cold) {
  auto& w = world();
  // One client serves the whole run, so its construction is not part of any sample.
  tools::http_client::Client client;
  tools::http_client::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(w.server->port()) + "/api/module/v1/check-access";
  // The module name is the one the load granted to the caller's role in role_module_right.
  req.headers = {{"Module-Name", "dashboard"}, {"Module-Token", kSecret}, {"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"token", w.token}}.dump();
  std::vector<double> us;
  for (auto _ : state) {
    if (cold) {
      // The eviction is kept out of the library's timing here, and out of the samples because t0
      // is taken later.
      state.PauseTiming();
      (void)w.cache->EraseByUser(::tools::platform::Ctx(), *w.caller.user_id);
      state.ResumeTiming();
    }
    // The library reports averages, so every call is timed separately to obtain percentiles.
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.Do(tools::platform::Ctx(), req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->status != 200) {
      state.SkipWithError("check-access failed");
      break;
    }
  }
  std::sort(us.begin(), us.end());
  // With no samples there is no element to read. With 1,000 sorted samples, p50 is the one at
  // index 500 and p99 the one at index 990; a single sample serves as both.
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_CheckAccessWarm(benchmark::State& state) { check_access(state, false); }
void BM_CheckAccessCold(benchmark::State& state) { check_access(state, true); }
// The work happens in the server while the calling thread waits, so only wall-clock time covers
// it.
BENCHMARK(BM_CheckAccessWarm)->UseRealTime();
BENCHMARK(BM_CheckAccessCold)->UseRealTime();

}  // namespace

// The library must take its own flags from the arguments before the run, and the medians can be
// read only after it. For example, 900 narrowed pages against 1,000 libpq calls per second print
// 0.90.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  // Medians of three repetitions each: the shared database server is noisy.
  const double narrowed = rates.median("BM_NarrowedListPage/");
  const double raw = rates.median("BM_SameSqlThroughLibpq/");
  // Without a baseline rate there is nothing to divide by, so no ratio is printed.
  if (raw > 0)
    std::printf("narrowed list page / same SQL through libpq (medians): %.2f (target >= 0.8)\n", narrowed / raw);
  benchmark::Shutdown();
  return 0;
}
