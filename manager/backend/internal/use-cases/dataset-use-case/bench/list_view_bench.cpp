// ListView: pages of 30 over 10,000 datasets of 20 columns each, for a caller who reaches 5,000 of them
// through 20 groups, through the dataset use case; next to it, in the same run, one SQL statement sent
// through libpq that answers the same page (the view rows, the total and the caller's level on each).
// Reports both rates, their ratio (target >= 0.5) and the use case's p50/p99 per page.
// Needs the shared PostgreSQL (scripts/servers.sh start). KV_BENCH_SECONDS: run length per side.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "manager/backend/internal/services/websocket-service/testing_browsers.hpp"
#include "manager/backend/pkg/scheduler/storage.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

namespace {

namespace duc = manager::internal::use_cases::dataset_use_case;
namespace pf = ::tools::platform;
using Clock = std::chrono::steady_clock;

// The list needs none of these; they stand in for the parts the use case is built with.
class NoImporter final : public manager::internal::services::importer_service::Interface {
 public:
  pf::Status CheckConnection(const pf::Ctx&, const std::string&,
                             const std::vector<manager::internal::app_models::DatasourceField>&) override {
    return {};
  }
  pf::Status DropCachedPendingCollection(const pf::Ctx&,
                                         const std::optional<manager::internal::models::DatasetLocal>&) override {
    return {};
  }
  pf::Status MakeEmptyCollection(const pf::Ctx&, std::uint64_t) override { return {}; }
  pf::Status StartLoadData(const pf::Ctx&, std::uint64_t, int) override { return {}; }
  pf::Result<bool> StartReload(const pf::Ctx&, std::uint64_t, int) override { return true; }
};
class NoProducer final : public ::tools::synchronizer::producer::ProducerInterface {
 public:
  pf::Status EventCreate(const pf::Ctx&, uint64_t) override { return {}; }
  pf::Status EventUpdate(const pf::Ctx&, uint64_t) override { return {}; }
  pf::Status EventDelete(const pf::Ctx&, uint64_t) override { return {}; }
  pf::Status Broken() override { return {}; }
};
using NoBrowsers = manager::internal::services::websocket_service::testing::NoBrowsers;
class NoMetadata final : public duc::MetadataCollector {
 public:
  pf::Result<manager::internal::models::DatasetMetadata> CollectMetadata(const pf::Ctx&, std::uint64_t) override {
    // An error and not empty metadata, so a call that did get here would not pass for a real
    // answer.
    return std::unexpected(pf::Error("not built"));
  }
};
class NoAnalytics final : public ::tools::remote::kestro_anal::Interface {
 public:
  pf::Result<std::string> GetRedirectUrl(const std::string&, const std::string&, const std::string&,
                                         const std::string&) override {
    return std::string();
  }
  pf::Result<std::string> Login(const pf::Ctx&, const std::string&, const std::string&, const std::string&,
                                bool) override {
    return std::string();
  }
};

// Takes a copy because it sorts. The rank is rounded down to an existing value, with no
// interpolation: for 200 values and p = 0.99 it is 0.99 * 199 = 197.01, so index 197, the 198th
// smallest. p must lie between 0 and 1, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Seeds a fresh database once, builds the use case on it and then times two loops one after the
// other: pages through ListView, and the same pages through a single statement. Failures during
// the set-up or a page end the run through SkipWithError.
void ListViewVersusOneStatement(benchmark::State& state) {
  const char* secs = std::getenv("KV_BENCH_SECONDS");
  // Unset or empty means 5. The loops run one after the other, so a run takes about twice this
  // time. The value must be a positive number, because the rates below are divided by it.
  const int seconds = secs && *secs ? std::atoi(secs) : 5;
  ::tools::testing::PgDatabase meta;
  ::tools::testing::TempDir dir;
  auto conn = meta.connect();
  if (auto m = manager::internal::migrations::migrate_fresh(*conn); !m)
    return state.SkipWithError(m.error().what().c_str());
  const auto ctx = ::tools::testing::test_ctx();
  // The ids of the fresh tables start at 1, and the seed builds on that. Columns 1 to 20 go to
  // dataset 1, 21 to 40 to dataset 2, and so on. Each even dataset is granted to exactly one
  // group: dataset 46 gives 46 % 40 = 6, which matches group 3, as 3 * 2 = 6. That makes 5,000
  // datasets, 250 for each group, all at level 1 because 1 + d.id % 2 is 1 for even ids. ANALYZE
  // gives the planner statistics on the new rows before anything is timed.
  auto seeded = conn->exec_script(
      ctx,
      "INSERT INTO app_users (username, first_name, last_name, search, create_date, update_date)"
      " VALUES ('owner', 'O', 'O', 'owner', now(), now()), ('reader', 'R', 'R', 'reader', now(), now());"
      "INSERT INTO \"group\" (name, search, create_date, update_date)"
      " SELECT 'g' || g, 'g' || g, now(), now() FROM generate_series(1, 20) g;"
      "INSERT INTO group_users (group_id, users_id) SELECT id, (SELECT id FROM app_users WHERE username = 'reader')"
      " FROM \"group\";"
      "INSERT INTO dataset (create_date, update_date, name, comment, state, dataset_type, search, count,"
      " column_index, data_access_restriction, internal, owner_id)"
      " SELECT now(), now(), 'dataset ' || g, '', 1, 'joined', 'dataset ' || g, 0, 20, 'allow-all', false,"
      " (SELECT id FROM app_users WHERE username = 'owner') FROM generate_series(1, 10000) g;"
      "INSERT INTO owners (entity_type, entity_id, owner_id) SELECT 'dataset', id, owner_id FROM dataset;"
      "INSERT INTO \"column\" (create_date, update_date, name, field_type, base_type, path, source_path, has_index,"
      " \"order\") SELECT now(), now(), 'c' || g, 'text', 0, 'col_' || g, 'c' || g, 0, g % 20"
      " FROM generate_series(1, 200000) g;"
      "INSERT INTO dataset_column_ref (dataset_id, column_id) SELECT d.id, c.id FROM dataset d"
      " JOIN \"column\" c ON (c.id - 1) / 20 + 1 = d.id;"
      "INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right)"
      " SELECT 'dataset', d.id, g.id, 1 + d.id % 2 FROM dataset d JOIN \"group\" g ON (d.id % 40) = (g.id % 20) * 2"
      " WHERE d.id % 2 = 0;"
      "ANALYZE;");
  if (!seeded) return state.SkipWithError(seeded.error().what().c_str());
  // The reader owns no dataset and has no rights of its own, so what it can list comes from the
  // groups alone.
  auto reader = conn->query_row(ctx, "SELECT id FROM app_users WHERE username = 'reader'");
  if (!reader) return state.SkipWithError(reader.error().what().c_str());
  const auto uid = static_cast<std::uint64_t>(*reader->get<std::int64_t>("id"));
  std::vector<std::uint64_t> groups;
  auto gs = conn->query(ctx, "SELECT id FROM \"group\" ORDER BY id");
  // The ids go to both sides, to the use case in the caller's context and to the reference
  // statement in its IN list, so both answer for the same memberships.
  for (const auto& r : gs->rows) groups.push_back(static_cast<std::uint64_t>(*r.get<std::int64_t>("id")));

  auto pool = meta.pool();
  auto extractor = ::db_connector::tx::NewDBExtractor(pool);
  auto engine = ::cache_connector::CreateEngine("sqlite", (dir.path() / "cache.db").string(), nullptr);
  if (!engine) return state.SkipWithError(engine.error().what().c_str());
  // Declared before the scheduler that is given a reference to it, so it is destroyed after it.
  pf::TimerService timers;
  auto clock = std::make_shared<pf::SystemClock>();
  namespace rep = manager::internal::repository;
  namespace svc = manager::internal::services;
  // The use case gets only a raw pointer to the scheduler, so this variable keeps the ownership
  // and has to last as long as the use case does.
  auto scheduler = std::make_unique<manager::pkg::scheduler::Scheduler>(
      manager::pkg::scheduler::NewJobStorageRepo(extractor, clock), manager::pkg::scheduler::NewEventEmitter(), timers,
      clock, manager::pkg::scheduler::Logs{}, manager::pkg::scheduler::Options{.start_refresher = false});
  // Kept in a variable of its own as well as in the dependencies, so that it can be stopped by
  // hand after the measurement.
  auto background = std::make_shared<pf::Executor>(pf::Executor::Options{.name = "bench-background"});
  duc::Deps d;
  d.users = rep::users_repo::NewUsersRepo(extractor);
  d.role_model = svc::role_model_service::NewRoleModelService();
  d.access = svc::access_rights_service::NewAccessRightsService(rep::access_rights_repo::NewAccRightsRepo(extractor),
                                                                extractor);
  d.importer = std::make_shared<NoImporter>();
  d.metadata = std::make_shared<NoMetadata>();
  d.cache = std::move(*engine);
  // Built on the same pool as the extractor, so transactions and plain queries draw on the same
  // connections.
  d.injector = ::db_connector::tx::NewDBInjector(pool);
  d.extractor = extractor;
  d.datasets = rep::dataset_repo::NewDatasetRepo(extractor);
  d.rights_repo = rep::access_rights_repo::NewAccRightsRepo(extractor);
  d.columns = rep::column_repo::NewColumnRepo(extractor);
  d.datasources = rep::datasource_repo::NewDatasourceRepo(extractor);
  d.datasource_service = nullptr;
  d.analytics = std::make_shared<NoAnalytics>();
  d.clock = clock;
  d.schedules = rep::dataset_schedule_update_repo::NewDatasetScheduleRepo(extractor, clock);
  d.scheduler = scheduler.get();
  d.browsers = std::make_shared<NoBrowsers>();
  // One object serves both producers, which works because it keeps no state.
  d.column_producer = d.dataset_producer = std::make_shared<NoProducer>();
  d.background = background;
  // Not started by the list: the process manager on a plug-in folder of its own.
  d.plugins = svc::ms_manager_service::NewService(
      rep::plugins_repo::NewPluginRepo(extractor),
      [](const std::string&, const std::string&) -> pf::Status { return {}; },
      {.plugins_path = (dir.path() / "plugins").string(), .plugin_socket_path = (dir.path() / "sock").string()});
  // The data-source service is not used by the list; a stand-in keeps the constructor's checks.
  struct Sources final : svc::datasource_service::Interface {
    pf::Result<std::string> DecryptFieldValue(const manager::internal::app_models::DatasourceField&) override {
      return std::string();
    }
    pf::Result<std::string> EncryptFieldValue(const manager::internal::app_models::DatasourceField&) override {
      return std::string();
    }
    pf::Result<manager::internal::app_models::DatasourceFields> DecryptFields(
        const manager::internal::app_models::DatasourceFields& f) override {
      return f;
    }
    pf::Result<manager::internal::app_models::DatasourceFields> EncryptFields(
        const manager::internal::app_models::DatasourceFields& f) override {
      return f;
    }
    pf::Status LoadEncryptedFields(const pf::Ctx&, manager::internal::app_models::Datasource&) override { return {}; }
    pf::Status GetDecryptedFields(const pf::Ctx&, manager::internal::app_models::Datasource&) override { return {}; }
    pf::Result<svc::datasource_service::ConnectionParams> GetConnectionParams(
        const pf::Ctx&, const manager::internal::app_models::Datasource&) override {
      return svc::datasource_service::ConnectionParams{};
    }
    pf::Status GetFieldsSecurityByName(const pf::Ctx&, const std::string&,
                                       std::vector<manager::internal::app_models::DatasourceField>&) override {
      return {};
    }
    pf::Status GetDecryptedFieldsSecurely(const pf::Ctx&, manager::internal::app_models::Datasource&) override {
      return {};
    }
  };
  // Must come before the next statement, which moves d into the use case; a later change to d
  // would not reach it.
  d.datasource_service = std::make_shared<Sources>();
  auto uc = duc::NewUseCase(std::move(d));
  auto info = std::make_shared<app_types::type_module::UserAccessInfo>();
  // The user id and the groups are set before the context is made, and the same context then
  // serves all pages of the run.
  info->user_id = uid;
  info->groups_id = groups;
  auto caller = ::tools::user_context::UserContext::New(pf::Ctx(), {::tools::user_context::WithUserInfo(info)});

  // The reference: the page, its total and the caller's levels in one statement.
  const std::string groups_list = fmt::format("{}", fmt::join(groups, ","));
  // lv collects the caller's levels from three sources, with ownership counted as 3, and best
  // keeps the highest for each dataset. count(*) OVER () is worked out before LIMIT, so each row
  // of a page carries the total of the whole list and not 30. The ids are formatted into the text,
  // {0} being the user and {1} the groups; the offset is the one bound parameter and changes from
  // page to page.
  const std::string statement = fmt::format(
      "WITH lv AS ("
      "  SELECT entity_id, 3 AS level FROM owners WHERE entity_type = 'dataset' AND owner_id = {0}"
      "  UNION ALL SELECT entity_id, access_right FROM users_rights WHERE entity_type = 'dataset' AND user_id = {0}"
      "  UNION ALL SELECT entity_id, access_right FROM groups_rights WHERE entity_type = 'dataset'"
      "    AND group_id IN ({1})),"
      " best AS (SELECT entity_id, max(level) AS level FROM lv GROUP BY entity_id HAVING max(level) >= 1)"
      " SELECT v.*, best.level, count(*) OVER () AS total FROM view_dataset v JOIN best ON best.entity_id = v.id"
      " WHERE NOT v.internal ORDER BY v.id LIMIT 30 OFFSET ?",
      uid, groups_list);
  // A connection of its own, so the reference doesn't share one with the pool behind the use case.
  auto raw = meta.connect();

  std::int64_t total = 0;
  // Runs once, as the registration below asks for one iteration; the repetition is in the two
  // loops inside, which watch the clock themselves.
  for (auto _ : state) {
    std::vector<double> lat;
    std::int64_t pages = 0;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    // The clock is read between pages, so a page begun before the end is finished and counted.
    while (Clock::now() < end) {
      duc::dsr::ListViewParams p;
      p.OrderBy = "id";
      // Goes through the first 100 pages and starts over: offsets run from 0 to 2,970, and the
      // page after that is at 0 again. The reader has 5,000 datasets, so none of these pages is
      // cut short.
      p.Offset = (pages % 100) * 30;
      // Taken after the parameters are filled in, so the latency covers the ListView call alone.
      const auto t0 = Clock::now();
      auto page = uc->ListView(caller, p);
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!page) return state.SkipWithError(page.error().what().c_str());
      total = page->Total;
      ++pages;
    }
    std::int64_t ref_pages = 0;
    std::vector<double> ref_lat;
    // The reference gets a full time span of its own and starts after the first loop has ended, so
    // the two sides don't compete for the server.
    end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      // Uses the same series of offsets as the loop above. The rows are fetched but not turned
      // into models, which is part of the work the ratio sets against the use case.
      auto rs = raw->query(ctx, statement, {static_cast<std::int64_t>((ref_pages % 100) * 30)});
      ref_lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!rs) return state.SkipWithError(rs.error().what().c_str());
      ++ref_pages;
    }
    // Both counts are divided by the same number of seconds, so the ratio is in effect pages /
    // ref_pages: 600 pages against 1,000 give 0.6, which meets the target.
    const double rate = static_cast<double>(pages) / seconds, ref = static_cast<double>(ref_pages) / seconds;
    state.counters["use_case_pages_per_s"] = rate;
    state.counters["statement_pages_per_s"] = ref;
    state.counters["ratio"] = rate / ref;
    state.counters["p50_ms"] = percentile(lat, 0.5);
    state.counters["p99_ms"] = percentile(lat, 0.99);
    state.counters["statement_p50_ms"] = percentile(ref_lat, 0.5);
    // The total reported by the last ListView page, shown so that a reader can compare it with the
    // 5,000 seeded grants.
    state.counters["total"] = static_cast<double>(total);
  }
  // Background work ends first, while the scheduler, the use case and the database it might use
  // still exist; the scheduler follows.
  background->stop();
  scheduler->Shutdown();
}

// One iteration is fixed because the library would otherwise choose the number itself, and each
// one takes two full time spans. Real time is measured because much of the work happens in the
// PostgreSQL server, whose CPU time this process doesn't see.
BENCHMARK(ListViewVersusOneStatement)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
