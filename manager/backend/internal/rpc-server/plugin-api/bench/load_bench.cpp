// Rows per second of a 1M-row, 10-column PostgreSQL table loaded the way the manager loads it: the load
// start, postgres-source, the push and the receiver into the SQLite cache. Next to it, in the same run, the
// reference: libpq's COPY ... TO STDOUT of the same rows piped into a prepared SQLite insert inside one
// transaction, into the same collection table (random version-4 ids as its key) on the same settings. Reports
// host/reference as "ratio", the peak resident memory of the manager side and of the plug-in, and the manager
// side's growth over what it held just before the load (target: within 128 MiB).
//
//   build/bench/manager_plugin_load_bench   (needs the shared PostgreSQL and Redis)

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/host_test_support.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"
#include "manager/backend/internal/rpc-server/rpc_server.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace mi = manager::internal;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

// Must equal the upper bound of generate_series in Source, since both benchmarks report an error
// when a run ends with another number of rows.
constexpr int kRows = 1'000'000;
// The order matters: the n-th name here is the n-th entry of dataset_columns() and lands in col_n,
// counted from 0. A column moved in one list alone would be stored under the wrong type.
constexpr const char* kColumns = "id, name, price_f, price, ok, at, code, small, day, note";

// Looks for bin/<name> in the working directory and then in each directory above it: from /a/b it
// tries /a/b/bin, /a/bin and /bin. When nothing is found it returns the relative path, and the
// later copy of the plug-in throws.
std::string exe(const char* name) {
  for (auto dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    auto p = dir / "bin" / name;
    if (fs::exists(p)) return p.string();
    // The parent of the root is the root itself, so without this break the walk would never end.
    if (dir == dir.parent_path()) break;
  }
  return std::string("bin/") + name;
}

// A line of /proc/<pid>/status in KiB ("VmHWM:" the peak, "VmRSS:" now); 0 when absent.
long status_kib(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  // std::stol skips the blanks after the key and stops at the unit, so "VmHWM:   2048 kB" gives
  // 2048.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}
long peak_kib(const std::string& pid) { return status_kib(pid, "VmHWM:"); }

// Starts the peak over from what the process holds now (the reference's run before this one included).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The table both benchmarks read, in a database of its own. Row 10, for example, holds 'name 10',
// price_f 15.0, price 10.00, ok true, small 3, day 2024-01-11 and a null note; every tenth note is
// null, so the null path is exercised too.
struct Source {
  tools::testing::PgDatabase db;
  Source() {
    auto c = db.connect();
    (void)c->exec(::tools::testing::test_ctx(),
                  "CREATE TABLE bench_rows AS SELECT g AS id, 'name ' || g AS name, g * 1.5 AS price_f,"
                  " (g % 1000)::numeric(10,2) AS price, g % 2 = 0 AS ok, now() AS at, md5(g::text) AS code,"
                  " g % 7 AS small, '2024-01-01'::date + (g % 365) AS day,"
                  " CASE WHEN g % 10 = 0 THEN NULL ELSE 'note ' || g END AS note FROM generate_series(1, 1000000) g");
  }
};
// Built on first use and then shared, so both sides read identical rows. Each benchmark calls it
// before its timed loop, which keeps the generation of the rows out of the measurement.
Source& source() {
  static Source s;
  return s;
}

class Events final : public mi::rpc_server::plugin_api::LoadEvents {
 public:
  Status PublishDatasetLoadDataEvent(const ::tools::platform::Ctx&, const mi::models::Dataset&, int,
                                     const std::optional<::tools::platform::Error>&) override {
    // Set for a failed load as well as a finished one, so the waiting loop cannot hang on an
    // error; the benchmark reads the dataset's state afterwards to tell the two apart.
    done = true;
    return {};
  }
  // Atomic because the benchmark thread polls it while the load is handled on other threads.
  std::atomic<bool> done{false};
};

// The dataset's columns as the host types them (base types 0 text, 1 number, 2 date-time, 3 boolean).
const std::vector<std::pair<std::string, int>>& dataset_columns() {
  static const std::vector<std::pair<std::string, int>> cols{{"id", 1},  {"name", 0}, {"price_f", 1}, {"price", 1},
                                                             {"ok", 3},  {"at", 2},   {"code", 0},    {"small", 1},
                                                             {"day", 2}, {"note", 0}};
  return cols;
}

// The reference stores what the host stores: the collection as the cache engine creates it (a random
// version-4 id per row as its primary key, col_0..col_9 with the engine's column types), on the store's
// connection settings, booleans as 0/1 and the rest bound as COPY gives it (the column types convert
// numbers). Drawing the ids is part of the pipe and timed.
void BM_CopyIntoSqlite(benchmark::State& state) {
  auto& src = source();
  tools::testing::TempDir dir;
  const auto file = (dir.path() / "ref.db").string();
  std::vector<cache_connector::common::Column> columns;
  for (std::size_t i = 0; i < dataset_columns().size(); ++i)
    columns.push_back(
        {"col_" + std::to_string(i), static_cast<cache_connector::common::ColumnType>(dataset_columns()[i].second)});
  PGconn* c = PQconnectdb(src.db.dsn().c_str());
  sqlite3* lite = nullptr;
  int round = 0;
  for (auto _ : state) {
    // A new table for each round, so that each insert run starts from an empty collection in the
    // same file.
    const std::string table = "ref_" + std::to_string(round++);
    {
      // Creating the collection and opening SQLite are not part of the pipe, so the clock stands
      // still for them.
      state.PauseTiming();
      auto engine = cache_connector::CreateEngine("sqlite", file, nullptr);
      if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), table, columns)) {
        state.SkipWithError("collection not created");
        break;
      }
      (*engine)->Disconnect();
      if (lite == nullptr && (sqlite3_open(file.c_str(), &lite) != SQLITE_OK ||
                              sqlite3_exec(lite, cache_connector::drivers::driver_sqlite::ConnectionPragmas().c_str(),
                                           nullptr, nullptr, nullptr) != SQLITE_OK)) {
        state.SkipWithError("sqlite not opened");
        break;
      }
      state.ResumeTiming();
    }
    // Prepared anew each round because the table name is part of the statement.
    sqlite3_stmt* ins = nullptr;
    std::string sql = "INSERT INTO " + table + " (id";
    for (const auto& col : columns) sql += ", " + col.Name;
    sql += ") VALUES (?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_prepare_v2(lite, sql.c_str(), -1, &ins, nullptr);
    // One transaction around all rows; otherwise SQLite would commit after every insert and the
    // reference would measure commits.
    sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
    // This result only announces the copy. The rows follow through PQgetCopyData, and the results
    // after them must be drained to null before the connection accepts another command.
    PGresult* r = PQexec(c, (std::string("COPY (SELECT ") + kColumns + " FROM bench_rows) TO STDOUT").c_str());
    PQclear(r);
    char* buf = nullptr;
    int n = 0;
    int64_t rows = 0;
    bool ok = true;
    std::vector<std::string> ids;
    // Blocks until a whole row is there; a negative value ends the loop, for the end of the data
    // as well as for an error. A copy that broke off shows up later as a wrong row count.
    while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
      std::string_view line(buf, static_cast<std::size_t>(n));
      // The line break belongs to the row and would otherwise become part of the last column.
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Ids are drawn in batches of 1000 and used from the back, which means 1000 refills for the
      // million rows.
      if (ids.empty()) ids = cache_connector::sql_helpers::NewRowIds(1000);
      sqlite3_bind_text(ins, 1, ids.back().data(), static_cast<int>(ids.back().size()), SQLITE_TRANSIENT);
      ids.pop_back();
      // Parameter 1 is the id, so the data columns take parameters 2 to 11 and col - 2 is the
      // index into columns.
      int col = 2;
      std::size_t start = 0;
      while (col <= 11) {
        auto tab = line.find('\t', start);
        auto field = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        // COPY's text format writes null as \N, which keeps it apart from an empty text. The test
        // comes first so that a null boolean is not stored as 0.
        if (field == "\\N") sqlite3_bind_null(ins, col);
        else if (columns[col - 2].Type == cache_connector::common::ColumnType::Boolean)
          sqlite3_bind_int(ins, col, field == "t" ? 1 : 0);
        else sqlite3_bind_text(ins, col, field.data(), static_cast<int>(field.size()), SQLITE_TRANSIENT);
        ++col;
        if (tab == std::string_view::npos) break;
        start = tab + 1;
      }
      // The step stands before "&& ok" so that it still runs after an earlier failure; the other
      // way round, the remaining rows would be skipped.
      ok = sqlite3_step(ins) == SQLITE_DONE && ok;
      // A statement must be reset before new values can be bound to it.
      sqlite3_reset(ins);
      ++rows;
      PQfreemem(buf);
    }
    while ((r = PQgetResult(c))) PQclear(r);
    ok = sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    sqlite3_finalize(ins);
    if (!ok) state.SkipWithError(sqlite3_errmsg(lite));
    else if (rows != kRows) state.SkipWithError("rows lost");
  }
  sqlite3_close(lite);
  PQfinish(c);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The manager's load path, wired as the manager wires it.
void BM_HostLoadIntoSqlite(benchmark::State& state) {
  auto& src = source();
  namespace mm = mi::migrations;
  // The manager's own database, apart from the one that holds the source rows.
  tools::testing::PgDatabase meta;
  tools::testing::RedisDb redis;
  tools::testing::TempDir dir;
  auto conn = meta.connect();
  {
    auto runner = mm::new_runner(*conn, manager::config::kBuildVersion,
                                 mm::data::field_encryption_deps(manager::config::Config{}));
    if (!runner || !(*runner)->migrate(::tools::testing::test_ctx())) {
      state.SkipWithError("migration failed");
      return;
    }
  }
  (void)conn->exec(
      ::tools::testing::test_ctx(),
      "INSERT INTO plugin_ref (create_date, version, name, types, names) VALUES (now(), '1', 'postgres-source', '0', "
      "'PostgreSQL')");
  // The plug-in is copied into a private directory under the same name that plugin_ref and the
  // datasource use.
  fs::create_directories(dir.path() / "plugins");
  fs::copy_file(exe("postgres-source"), dir.path() / "plugins" / "postgres-source");
  auto extractor = ::db_connector::tx::NewDBExtractor(meta.pool());
  auto loads = mi::repository::dataset_repo::NewLoadRepo(extractor);
  auto datasources = mi::repository::datasource_repo::NewDatasourceRepo(extractor);
  std::shared_ptr<cache_connector::EngineHandlersInterface> cache(
      std::move(*cache_connector::CreateEngine("sqlite", (dir.path() / "cache.db").string(), nullptr)));
  mi::services::ms_manager_service::Settings ps;
  ps.plugins_path = (dir.path() / "plugins").string();
  ps.plugin_socket_path = (dir.path() / "sock").string();
  auto pm =
      mi::services::ms_manager_service::NewService(mi::repository::plugins_repo::NewPluginRepo(extractor), nullptr, ps);
  auto cipher = *mi::tools::encryption::NewGCMEncryptionService(std::vector<std::uint8_t>(24, 9));
  auto ds_service = mi::services::datasource_service::NewService(datasources, cipher, pm);
  auto browsers = std::make_shared<mi::rpc_server::plugin_api::host_testing::NoBrowsers>();
  auto events = std::make_shared<Events>();
  auto push = mi::rpc_server::plugin_api::NewPluginService(
      {cache, redis.client(), loads, mi::repository::dataset_repo::NewDatasetRepo(extractor),
       ::db_connector::tx::NewDBInjector(meta.pool()), browsers,
       std::make_shared<mi::rpc_server::plugin_api::host_testing::NoCalculatedColumns>(), events},
      {});
  ::service::RpcServer server([](const std::string&) {});
  // The receiver needs its own thread, since this one drives the loads. A jthread joins when
  // destroyed, so server.shutdown() has to be called before the function ends, and the loop's
  // error exits use break to reach it.
  std::jthread serving([&] {
    (void)mi::rpc_server::Run("unix", (dir.path() / "rpc").string(), push, server, [](const std::string&) {});
  });
  mi::services::importer_service::Settings is;
  // Must be the path the server above listens on, because the pushed rows come back through it.
  is.rpc_socket_path = (dir.path() / "rpc").string();
  auto importer = mi::services::importer_service::NewService(
      {cache, redis.client(), loads, datasources, pm, ds_service, browsers}, is);

  mi::models::Datasource d;
  d.Name = "bench";
  d.PluginName = "postgres-source";
  auto sid = *datasources->Create(Ctx(), d);
  std::vector<mi::models::DatasourceField> fields;
  for (auto [n, v] :
       std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1"},
                                                        {"port", std::to_string(tools::testing::pg_port())},
                                                        {"ssl", "disable"},
                                                        {"database", src.db.name()},
                                                        {"login", "postgres"},
                                                        {"password", ""}}) {
    // Field values are stored encrypted. The importer is given this same ds_service, so both sides
    // work with one key.
    fields.push_back({0, sid, n, *ds_service->EncryptFieldValue({0, n, v, false})});
  }
  (void)datasources->CreateFields(Ctx(), sid, fields);
  // Inserted before the dataset because the dataset row stores its id in local_id.
  auto local = *conn->query_row(
      ::tools::testing::test_ctx(),
      "INSERT INTO dataset_local (create_date, update_date, plugin_name, collection_name, pending_collection_name,"
      " progress_total, progress_current) VALUES (now(), now(), 'postgres-source', '', '', 0, 0) RETURNING id");
  auto ds_row = *conn->query_row(
      ::tools::testing::test_ctx(),
      "INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type, local_id, "
      "datasource_id,"
      " column_index, internal) VALUES (now(), now(), 'bench', 0, '', 'local', ?, ?, 10, false) RETURNING id",
      {*local.get<std::int64_t>("id"), static_cast<std::int64_t>(sid)});
  const auto id = *ds_row.get<std::int64_t>("id");
  const auto& cols = dataset_columns();
  // Each column gets its own row and a reference to the dataset. For i = 2 that is name and
  // source_path "price_f", base type 1, path "col_2" and order 2.
  for (std::size_t i = 0; i < cols.size(); ++i) {
    auto c = *conn->query_row(
        ::tools::testing::test_ctx(),
        "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\") VALUES (?, '', ?, ?, ?, ?) "
        "RETURNING id",
        {cols[i].first, std::int64_t{cols[i].second}, "col_" + std::to_string(i), cols[i].first,
         static_cast<std::int64_t>(i)});
    (void)conn->exec(::tools::testing::test_ctx(),
                     "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                     {id, *c.get<std::int64_t>("id")});
  }
  (void)conn->exec(::tools::testing::test_ctx(),
                   "INSERT INTO dataset_field (dataset_id, name, value) VALUES (?, 'sql', ?)",
                   {id, std::string("SELECT ") + kColumns + " FROM bench_rows"});

  // Used for the first start only; later rounds start with 1.
  int type = 8;
  // Both readings come after the wiring and before the first load, so the growth reported below
  // leaves out what the set-up itself needed.
  reset_peak();
  const long idle_kib = status_kib("self", "VmRSS:");
  for (auto _ : state) {
    // Cleared before the start: a fast load could otherwise raise the flag first, and clearing it
    // then would leave the loop below waiting for ever.
    events->done = false;
    (void)loads->UpdateState(Ctx(), static_cast<std::uint64_t>(id), mi::models::DatasetState::Loading, "");
    // A load that did not start may never raise an event, so the round ends here and does not
    // wait.
    if (auto st = importer->StartLoadData(Ctx(), static_cast<std::uint64_t>(id), type); !st) {
      state.SkipWithError(st.error().what().c_str());
      break;
    }
    type = 1;
    while (!events->done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto loaded = loads->GetByID(Ctx(), static_cast<std::uint64_t>(id));
    // The event only says that the load is over. The state and the exact count are checked so that
    // a failed or partial load is not reported as a fast one.
    if (!loaded || loaded->State != mi::models::DatasetState::Loaded || loaded->Metadata.Count != kRows) {
      state.SkipWithError("load did not complete with every row");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // The plug-in is a separate process, found through its pid file. This has to happen before
  // pm->Shutdown(), since /proc has no entry for a process that is gone and the peak would read 0.
  std::ifstream pidf(dir.path() / "sock" / "p-postgres-source.pid");
  std::string pid;
  pidf >> pid;
  state.counters["plugin_peak_MiB"] = static_cast<double>(peak_kib(pid)) / 1024.0;
  state.counters["manager_peak_MiB"] = static_cast<double>(peak_kib("self")) / 1024.0;
  state.counters["manager_idle_MiB"] = static_cast<double>(idle_kib) / 1024.0;
  state.counters["manager_growth_MiB"] = static_cast<double>(peak_kib("self") - idle_kib) / 1024.0;
  pm->Shutdown();
  server.shutdown();
  push->Shutdown();
}

// The fixed count of two rounds keeps the long runs bounded. Real time is used because much of the
// work happens in other threads and processes, whose CPU time the benchmark thread's clock does
// not include.
BENCHMARK(BM_CopyIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HostLoadIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

// The reporter collects the rates during the run, so the ratio can be asked for only afterwards.
// It is printed when positive; a filter that leaves out one of the two benchmarks gives no pair to
// compare. A missed target does not change the exit code.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  if (double r = rates.ratio("BM_HostLoadIntoSqlite", "BM_CopyIntoSqlite"); r > 0)
    std::printf("host load / COPY into SQLite: %.3f (target >= 0.8)\n", r);
  benchmark::Shutdown();
  return 0;
}
