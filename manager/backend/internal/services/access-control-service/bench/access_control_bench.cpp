// GetUserAccessInfo with a warm cache (one GET and one JSON decode) next to a plain GET of the same key
// through the same Redis pool, 8 threads each, in the same run; the ratio (warm / plain calls per second)
// is printed at the end. Beside them: the cold path (five queries and one pipeline) and the eviction of
// 1,000 snapshots of one role. Needs the servers of scripts/servers.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"

namespace {

namespace acs = manager::internal::services::access_control_service;
namespace uac = manager::internal::cache::user_access_cache;
namespace mm = manager::internal::migrations;

// Members are destroyed in reverse order of declaration, so the client, service and cache go
// before the Redis and PostgreSQL test databases they talk to. Keep pg and rdb first when adding
// members.
struct World {
  tools::testing::PgDatabase pg;
  tools::testing::RedisDb rdb;
  std::shared_ptr<uac::Interface> cache;
  std::shared_ptr<acs::Service> svc;
  std::uint64_t user = 0, role = 0;

  World() {
    auto conn = pg.connect();
    auto deps = mm::data::field_encryption_deps(manager::config::Config{});
    auto runner = mm::new_runner(*conn, manager::config::kBuildVersion, deps);
    // Without the migrated schema the inserts below have no tables, so a failed migration ends the
    // process at once.
    if (!runner || !(*runner)->migrate(::tools::testing::test_ctx())) std::abort();
    role = static_cast<std::uint64_t>(
        *conn->query_row(::tools::testing::test_ctx(), "INSERT INTO role (name) VALUES ('r') RETURNING id")
             ->get<std::int64_t>("id"));
    (void)conn->exec(
        ::tools::testing::test_ctx(),
        "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'manager', 4), (?, 'manager', 64)",
        {static_cast<std::int64_t>(role), static_cast<std::int64_t>(role)});
    // The user is tied to the role inserted above, so a cold lookup finds a role with the two
    // rights of the manager module.
    user = static_cast<std::uint64_t>(
        *conn->query_row(::tools::testing::test_ctx(),
                         "INSERT INTO app_users (username, role_id) VALUES ('u', ?) RETURNING id",
                         {static_cast<std::int64_t>(role)})
             ->get<std::int64_t>("id"));
    tools::redis::Options o = rdb.options();
    // Sixteen connections for eight benchmark threads, so no thread waits for a free connection
    // while it is being timed.
    o.pool_size = 16;
    auto client = tools::redis::Client::create(o);
    cache = uac::NewRedisCache(client);
    svc = acs::NewAccessControlService(manager::internal::services::role_model_service::NewRoleModelService(), cache,
                                       ::db_connector::tx::DB::from_pool(pg.pool()));
    // The same client object that the cache was given, so both sides of the ratio use one pool and
    // differ only in the work around the GET.
    plain = client;
    // Every pooled connection open before the first measurement, so neither side pays for connecting.
    (void)svc->GetUserAccessInfo(::tools::platform::Ctx(), "manager", user);
    std::vector<std::thread> ts;
    // The thread count equals pool_size: sixteen overlapping loops can demand all sixteen
    // connections, whereas one loop would keep reusing a single one.
    for (int i = 0; i < 16; ++i) {
      ts.emplace_back([this] {
        for (int k = 0; k < 200; ++k)
          (void)plain->get(::tools::testing::test_ctx(), uac::SnapshotKey("manager", this->user));
      });
    }
    // The threads use this object, and destroying a joinable std::thread terminates the program,
    // so all are joined before the constructor ends.
    for (auto& t : ts) t.join();
  }
  std::shared_ptr<tools::redis::Client> plain;
};

// A function-local static is built on first use and exactly once, even when eight benchmark
// threads arrive together; the others wait until the constructor is done.
World& world() {
  static World w;
  return w;
}

void BM_PlainGet(benchmark::State& state) {
  auto& w = world();
  (void)w.svc->GetUserAccessInfo(::tools::platform::Ctx(), "manager", w.user);
  // The key is built once, outside the loop, so the plain side is timed for the GET alone.
  const std::string key = uac::SnapshotKey("manager", w.user);
  for (auto _ : state) benchmark::DoNotOptimize(w.plain->get(::tools::testing::test_ctx(), key));
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is the basis of the rate, because a thread waiting for Redis uses almost no CPU
// time and a CPU-based rate would come out far too high.
BENCHMARK(BM_PlainGet)->Threads(8)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_WarmGetUserAccessInfo(benchmark::State& state) {
  auto& w = world();
  (void)w.svc->GetUserAccessInfo(::tools::platform::Ctx(), "manager", w.user);
  for (auto _ : state) {
    auto r = w.svc->GetUserAccessInfo(::tools::platform::Ctx(), "manager", w.user);
    if (!r.ok()) state.SkipWithError("no snapshot");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmGetUserAccessInfo)->Threads(8)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// Runs on one thread: with several, one thread could refill the snapshot between another's
// eviction and its lookup, and the lookup would be warm.
void BM_ColdGetUserAccessInfo(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    (void)w.cache->EraseByUser(::tools::platform::Ctx(), w.user);
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.svc->GetUserAccessInfo(::tools::platform::Ctx(), "manager", w.user));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColdGetUserAccessInfo);

// Role 999 and the user ids 100001 to 101000 exist only in the cache, so the eviction is measured
// without any rows behind them.
void BM_EraseByRole1000(benchmark::State& state) {
  auto& w = world();
  uac::UserAccessInfo info;
  info.has_access_codes = std::vector<std::int64_t>{4};
  info.groups_id = std::vector<std::uint64_t>{};
  for (auto _ : state) {
    // Each eviction empties the role, so the 1,000 snapshots are written again before every timed
    // call, with the clock stopped.
    state.PauseTiming();
    for (std::uint64_t u = 1; u <= 1000; ++u) {
      info.user_id = 100000 + u;
      (void)w.cache->Set(::tools::platform::Ctx(), "manager", *info.user_id, 999, info);
    }
    state.ResumeTiming();
    if (!w.cache->EraseByRole(::tools::platform::Ctx(), 999)) state.SkipWithError("eviction failed");
  }
}
BENCHMARK(BM_EraseByRole1000)->Unit(benchmark::kMillisecond);

// Keeps the rates of the runs so the ratio can be printed.
}  // namespace

// The reporter has to be passed to the run, since the medians are read from it afterwards. The
// slash ending each name fits the library's full names, such as
// BM_PlainGet/repeats:3/real_time/threads:8. For example, 45,000 warm and 50,000 plain calls per
// second print 0.90.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  const double plain = rates.median("BM_PlainGet/");
  const double warm = rates.median("BM_WarmGetUserAccessInfo/");
  // Guards the division when there is no plain rate to compare with.
  if (plain > 0) {
    std::printf("warm GetUserAccessInfo / plain GET (8 threads, medians of 3): %.2f (target >= 0.8)\n", warm / plain);
  }
  benchmark::Shutdown();
  return 0;
}
