// A saved calculated column a + b over 100,000 rows of the SQLite cache, from the start to state 1, next to
// a plain python3 loop over the same values and next to one python3 + sqlite3 script that reads, computes
// and updates the same rows; all measured in the same run. The service's reads, datashaper calls and writes
// are also timed apart (the reads and writes as the same pages read and written straight on the engine).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/services/websocket-service/testing_browsers.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/calculate-column-service/rules.hpp"
#include "manager/backend/internal/services/calculate-column-service/service.hpp"
#include "manager/backend/internal/services/calculate-column-service/testing_datashaper.hpp"

namespace {

namespace mi = ::manager::internal;
namespace calc = mi::services::calculate_column_service;
namespace cc = ::cache_connector::common;
namespace ds = ::tools::remote::datashaper_client;
using ::tools::testing::test_ctx;
using Clock = std::chrono::steady_clock;

// Read in pages of 1000 below, this makes exactly 100 full pages. loop.py gets the same number as
// its argument, so both sides add equally many pairs.
constexpr int kRows = 100'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adds up the time spent in ExecScript.
class Timed final : public ds::Interface {
 public:
  explicit Timed(ds::InterfacePtr inner) : inner_(std::move(inner)) {}
  calc::Result<ds::OpenScriptResponse> OpenScript(const calc::Ctx& ctx, const std::string& code) override {
    return inner_->OpenScript(ctx, code);
  }
  calc::Result<std::vector<ds::ExecScriptResult>> ExecScript(
      const calc::Ctx& ctx, const std::string& uid, const std::string& fn,
      const std::vector<std::vector<nlohmann::json>>& a) override {
    // The inner call runs before the lock is taken, so overlapping calls don't hold each other up.
    // Each then adds its whole duration, so the sum can exceed the elapsed time when calls
    // overlap.
    const auto t = Clock::now();
    auto r = inner_->ExecScript(ctx, uid, fn, a);
    std::lock_guard l(m_);
    spent += seconds_since(t);
    return r;
  }
  calc::Status CloseScript(const calc::Ctx& ctx, const std::string& uid) override {
    return inner_->CloseScript(ctx, uid);
  }
  // Public because the benchmark resets and reads spent itself. Every access to spent goes through
  // this lock.
  std::mutex m_;
  double spent = 0;

 private:
  ds::InterfacePtr inner_;
};

// Answers every dataset with the one engine the benchmark holds, whatever dataset is asked for, so
// the service works on the very table that is filled and timed below.
class Engines final : public mi::services::cache_connector_service::Interface {
 public:
  explicit Engines(std::shared_ptr<::cache_connector::EngineHandlersInterface> e) : e_(std::move(e)) {}
  calc::Result<std::unique_ptr<::cache_connector::EngineHandlersInterface>> GetEngine(const calc::Ctx&,
                                                                                      mi::models::Dataset) override {
    return mi::services::cache_connector_service::DatasetCacheDBNonWrapper(e_);
  }

 private:
  std::shared_ptr<::cache_connector::EngineHandlersInterface> e_;
};

using NoBrowsers = mi::services::websocket_service::testing::NoBrowsers;

// The seconds a python3 program prints as its last line.
double run_python(const std::filesystem::path& script, const std::string& arg) {
  const std::string cmd = calc::testing::python() + " " + script.string() + " " + arg;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  // Each read overwrites the one before, so only the final line survives, and stod stops at its
  // newline. A program that can't be started or prints nothing gives -1.
  std::string last;
  while (fgets(buf, sizeof buf, p)) last = buf;
  pclose(p);
  return last.empty() ? -1 : std::stod(last);
}

void BM_SavedColumnNextToPython(benchmark::State& state) {
  calc::testing::RealDatashaper datashaper;
  if (!datashaper.up) {
    state.SkipWithError("datashaper did not start");
    return;
  }
  // The service receives this wrapper in place of the plain client, and the benchmark keeps its
  // own pointer to read the time from.
  auto timed = std::make_shared<Timed>(datashaper.client);
  ::tools::testing::PgDatabase pg;
  ::tools::testing::TempDir dir;
  auto conn = pg.connect();
  if (!mi::migrations::migrate_fresh(*conn, [](const std::string&) {})) {
    state.SkipWithError("migration failed");
    return;
  }
  auto extractor = ::db_connector::tx::NewDBExtractor(pg.pool());
  auto datasets = mi::repository::dataset_repo::NewDatasetRepo(extractor);
  // A file rather than memory, because script.py opens the same database from its own process.
  const std::string db_file = (dir.path() / "cache.db").string();
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache(
      std::move(*::cache_connector::CreateEngine("sqlite", db_file, nullptr)));
  (void)cache->CreateCollection(
      test_ctx(), "t",
      {{"col_a", cc::ColumnType::Number}, {"col_b", cc::ColumnType::Number}, {"col_s", cc::ColumnType::Number}});
  {
    std::vector<cc::RowMap> rows;
    // Row i holds a = i and b = 2, the same values loop.py builds, so row 5 should come to 7.
    // col_s is left out here and is filled by the runs.
    for (int i = 0; i < kRows; ++i) rows.push_back({{"col_a", cc::Value(double(i))}, {"col_b", cc::Value(2.0)}});
    (void)cache->InsertMany(test_ctx(), "t", rows);
  }
  // Runs an insert and answers the new key, so each statement passed in must end in RETURNING id.
  auto id = [&](const std::string& sql, const ::tools::db::Params& params) {
    return *conn->query_row(test_ctx(), sql, params)->get<std::int64_t>("id");
  };
  const auto local = id("INSERT INTO dataset_local (collection_name) VALUES ('t') RETURNING id", {});
  const auto dataset =
      id("INSERT INTO dataset (name, state, error_message, dataset_type, local_id)"
         " VALUES ('d', 1, '', 'local', ?) RETURNING id",
         {local});
  // Adds a column record and ties it to the dataset. The path is the name behind "col_", which
  // must match the collection's columns above. A null calc_id makes a plain stored column.
  auto column = [&](const std::string& name, ::tools::db::Value calc_id) {
    const auto c =
        id("INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\","
           " calculate_id) VALUES (?, 'float8', 1, ?, '', 0, ?) RETURNING id",
           {name, "col_" + name, calc_id});
    (void)conn->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {dataset, c});
    return c;
  };
  const auto a = column("a", nullptr), b = column("b", nullptr);
  // save_result is true, which keeps the column from being virtual: its values are written to the
  // cache instead of being computed on reading.
  const auto calc_id =
      id("INSERT INTO calculate_column (formula, save_result, error) VALUES ('return a + b', true,"
         " '') RETURNING id",
         {});
  // The orders have to start at 0 without a gap, since they place the parameters of main and a
  // missing order 0 is refused when the script text is built.
  for (auto [name, order, source] : {std::tuple{"a", 0, a}, std::tuple{"b", 1, b}})
    (void)conn->exec(test_ctx(),
                     "INSERT INTO calculate_column_variable (name, calculate_column_id, \"order\", aggregation_func,"
                     " variable_column_id) VALUES (?, ?, ?, '', ?)",
                     {std::string(name), calc_id, std::int64_t{order}, source});
  // Comes after the calculated record because the column row refers to it by calc_id.
  const auto s = column("s", calc_id);
  auto log = std::make_shared<::tools::logging::Logger>();
  auto svc = calc::NewService(datasets, std::make_shared<NoBrowsers>(), timed, std::make_shared<Engines>(cache),
                              mi::repository::column_repo::NewColumnRepo(extractor), log);
  // Loaded only after all the inserts, so that the dataset carries column s with its formula and
  // variables.
  auto d = *datasets->GetByID(test_ctx(), static_cast<std::uint64_t>(dataset));
  // Will point into d.Columns, so d must stay alive and its columns unchanged for as long as saved
  // is used.
  const mi::models::Column* saved = nullptr;
  for (const auto& c : d.Columns)
    if (c.Base.Id == static_cast<std::uint64_t>(s)) saved = &c;

  // The stream is a temporary that closes at the end of this statement, so the whole script is on
  // disk before python3 reads it. Its clock covers the additions alone, not the building of the
  // lists or the interpreter's start.
  std::ofstream(dir.path() / "loop.py") << "import sys, time\n"
                                           "a = [float(i) for i in range(int(sys.argv[1]))]\n"
                                           "b = [2.0] * len(a)\n"
                                           "t = time.perf_counter()\n"
                                           "s = [x + y for x, y in zip(a, b)]\n"
                                           "print(time.perf_counter() - t)\n";
  // This clock runs from connecting to the commit, so it covers reading, adding and updating, but
  // again not the interpreter's start.
  std::ofstream(dir.path() / "script.py")
      << "import sqlite3, sys, time\n"
         "t = time.perf_counter()\n"
         "c = sqlite3.connect(sys.argv[1])\n"
         "rows = c.execute('SELECT id, col_a, col_b FROM t ORDER BY id').fetchall()\n"
         "c.executemany('UPDATE t SET col_s = ? WHERE id = ?',"
         " [(a + b, i) for i, a, b in rows])\n"
         "c.commit()\n"
         "print(time.perf_counter() - t)\n";

  double service = 0, loop = 0, script = 0, reads = 0, writes = 0, calls = 0;
  int n = 0;
  for (auto _ : state) {
    {
      // Starts the sum afresh, so that calls gains only this iteration's share.
      std::lock_guard l(timed->m_);
      timed->spent = 0;
    }
    const auto t = Clock::now();
    // A successful return means only that the work has started. The loop after it waits until
    // Running() is back to 0, and its 2 ms sleep can lengthen the measured time by about that
    // much.
    if (!svc->CalculateAndSaveLocal(test_ctx(), d, *saved)) {
      state.SkipWithError("start failed");
      return;
    }
    while (svc->Running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    service += seconds_since(t);
    {
      std::lock_guard l(timed->m_);
      calls += timed->spent;
    }
    // Everything from here to ResumeTiming stays out of the benchmark's own time. The figures for
    // it come from the clocks kept by hand.
    state.PauseTiming();
    // The same pages read, then written, straight on the engine.
    auto rules = *calc::BuildRuleVariables(1000, 0, d, *saved->Calculate);
    std::vector<std::vector<cc::RowMap>> pages;
    auto r0 = Clock::now();
    // The offsets run 0, 1000 and so on up to 99000. The pages are kept because the writes need
    // their row ids.
    for (std::int64_t off = 0; off < kRows; off += 1000) {
      calc::SetRulesPage(rules, 1000, off);
      pages.push_back(*cache->Aggregate(test_ctx(), rules));
    }
    reads += seconds_since(r0);
    auto w0 = Clock::now();
    for (const auto& page : pages) {
      std::vector<std::string> ids;
      std::vector<::cache_connector::drivers::ColumnValues> values;
      for (const auto& row : page) {
        ids.push_back(row.at("id").text());
        // ids and values are parallel lists: entry k of one belongs to entry k of the other. The
        // constant 1.0 stands in for the sum, as only the cost of writing matters. script.py later
        // overwrites it with the real sums.
        values.push_back({{{"col_s", cc::ColumnType::Number}, cc::Value(1.0)}});
      }
      (void)cache->UpdateMany(test_ctx(), "t", ids, values);
    }
    writes += seconds_since(w0);
    loop += run_python(dir.path() / "loop.py", std::to_string(kRows));
    script += run_python(dir.path() / "script.py", db_file);
    state.ResumeTiming();
    ++n;
  }
  // Totals are divided by the finished iterations, so each counter is the mean seconds of one
  // pass.
  state.counters["service_s"] = service / n;
  state.counters["reads_s"] = reads / n;
  state.counters["datashaper_calls_s"] = calls / n;
  state.counters["writes_s"] = writes / n;
  state.counters["python_loop_s"] = loop / n;
  state.counters["python_sqlite_script_s"] = script / n;
  // Above 1 the service is the faster one. With 0.5 s for the script and 2 s for the service it is
  // 0.25, which meets the target; 0.2 means the service takes five times as long. The iteration
  // count cancels out, so totals will do.
  state.counters["ratio_script_to_service"] = script / service;  // target >= 0.2
  state.counters["ratio_loop_to_service"] = loop / service;
  svc->Shutdown();
}
// Wall time is reported because the benchmark's own thread mostly sleeps while the service works,
// and its CPU time would show little of that. The iteration count is fixed, as one pass is long.
BENCHMARK(BM_SavedColumnNextToPython)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
