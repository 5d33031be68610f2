// A project list page as the project use case reads it: 30 of 10,000 projects with the count, narrowed by
// QueryAccessRights (the caller reaches projects through own rows and five groups) and read through the
// project repository (ListPage: the page and its count in one statement), next to one hand-written statement answering
// the same page and count (a window count) through libpq on one connection, in the same run. The ratio (repository
// pages / libpq pages per second, medians of three repetitions) is printed at the end, target >= 0.5. Needs the servers
// of scripts/servers.sh.
//   build/bench/dashboard_project_page_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"

namespace {

namespace ars = dashboard::internal::services::access_rights_service;
namespace rdb = dashboard::internal::repository::db;
namespace uc = ::tools::user_context;
namespace gw = ::tools::remote::gateway_client::testing;
using ::app_types::type_module::UserAccessInfo;

constexpr std::uint64_t kCaller = 7;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::exit(1);
}

struct World {
  tools::testing::PgDatabase pg;
  std::shared_ptr<tools::db::Pool> pool;
  std::shared_ptr<rdb::ProjectRepo> projects;
  std::shared_ptr<ars::Service> rights;
  gw::FakeGateway gateway;
  gw::MemoryLog log;
  UserAccessInfo caller;
  PGconn* raw = nullptr;

  World() {
    auto conn = pg.connect();
    auto runner = dashboard::internal::migrations::new_runner(*conn, "1.7.0.5");
    if (!runner || !(*runner)->migrate(::tools::testing::test_ctx())) die("migrations");
    // 10,000 projects of 1,000 owners; each with three user rows and three group rows of 50 groups. The
    // caller (user 7, in groups 1-5) owns none; it reaches projects through its own rows and its groups.
    const char* load = R"sql(
INSERT INTO project (id, name, description, search, create_date, update_date)
  SELECT g, 'project ' || g, 'd', 'project ' || g, now(), now() FROM generate_series(1, 10000) g;
INSERT INTO owners (entity_type, entity_id, owner_id) SELECT 'project', g, 100 + g % 1000 FROM generate_series(1, 10000) g;
INSERT INTO users_rights (entity_type, entity_id, user_id, access_right)
  SELECT 'project', g, CASE WHEN k = 0 AND g % 7 = 0 THEN 7 ELSE 100 + (g * 13 + k * 401) % 1000 END, (g + k) % 4
  FROM generate_series(1, 10000) g, generate_series(0, 2) k ON CONFLICT DO NOTHING;
INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right)
  SELECT 'project', g, 1 + (g * 3 + k * 17) % 50, (g + 2 * k) % 4
  FROM generate_series(1, 10000) g, generate_series(0, 2) k ON CONFLICT DO NOTHING;
ANALYZE;
)sql";
    if (auto st = conn->exec_script(::tools::testing::test_ctx(), load); !st) die(st.error().what());
    caller.user_id = kCaller;
    caller.groups_id = std::vector<std::uint64_t>{1, 2, 3, 4, 5};
    caller.has_access_codes = std::vector<std::int64_t>{1};
    tools::db::PoolOptions po;
    po.max_open = 4;
    pool = pg.pool(po);
    auto extractor = ::db_connector::tx::NewDBExtractor(pool);
    projects = rdb::NewProjectRepository(extractor);
    // the narrowing never asks the manager
    gateway.set("manager", "http://127.0.0.1:1");
    auto manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions());
    rights = ars::NewAccessRightsService(ars::NewAccessRightsRepo(extractor), manager, log.logger);
    raw = PQconnectdb(pg.dsn().c_str());
    if (PQstatus(raw) != CONNECTION_OK) die(PQerrorMessage(raw));
  }
  ~World() { PQfinish(raw); }

  uc::UserContext as_caller() const {
    return uc::UserContext::New(::tools::testing::test_ctx(),
                                {uc::WithUserInfo(std::make_shared<UserAccessInfo>(caller))});
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ProjectPageThroughRepository(benchmark::State& state) {
  auto& w = world();
  const auto ctx = w.as_caller();
  std::size_t rows = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    rdb::ProjectListParams p;
    p.OrderBy = "id";
    p.OrderDirection = "asc";
    p.query = w.rights->QueryAccessRights(ctx, {.Entity = ars::kEntityProject, .Right = ars::kAccessRead});
    auto page = w.projects->ListPage(ctx, p, 30, 0);
    if (!page) {
      state.SkipWithError(page.error().what().c_str());
      break;
    }
    rows = page->rows.size();
    total = page->total;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["total"] = static_cast<double>(total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProjectPageThroughRepository)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The same page and count written by hand: the owner, else the own row, else the best group row.
void BM_HandWrittenStatementThroughLibpq(benchmark::State& state) {
  auto& w = world();
  const char* sql = R"sql(
SELECT p.*, count(*) OVER () AS total FROM project p
WHERE p.id IN (SELECT entity_id FROM owners WHERE entity_type = 'project' AND owner_id = $1)
   OR p.id IN (SELECT entity_id FROM users_rights WHERE entity_type = 'project' AND user_id = $1 AND access_right >= 1)
   OR (p.id NOT IN (SELECT entity_id FROM users_rights WHERE entity_type = 'project' AND user_id = $1)
       AND p.id IN (SELECT entity_id FROM groups_rights WHERE entity_type = 'project'
                    AND group_id = ANY($2::bigint[]) AND access_right >= 1))
ORDER BY p.id LIMIT 30)sql";
  const std::string user = std::to_string(kCaller);
  const char* params[] = {user.c_str(), "{1,2,3,4,5}"};
  int rows = 0;
  long total = 0;
  for (auto _ : state) {
    PGresult* r = PQexecParams(w.raw, sql, 2, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQresultErrorMessage(r));
      PQclear(r);
      break;
    }
    rows = PQntuples(r);
    total = rows ? std::atol(PQgetvalue(r, 0, PQfnumber(r, "total"))) : 0;
    PQclear(r);
  }
  state.counters["rows"] = rows;
  state.counters["total"] = static_cast<double>(total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandWrittenStatementThroughLibpq)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  const double repo = rates.median("BM_ProjectPageThroughRepository/");
  const double raw = rates.median("BM_HandWrittenStatementThroughLibpq/");
  if (raw > 0)
    std::printf(
        "project page through QueryAccessRights and ProjectRepo / one statement through libpq (medians): %.2f"
        " (target >= 0.5)\n",
        repo / raw);
  benchmark::Shutdown();
  return 0;
}
