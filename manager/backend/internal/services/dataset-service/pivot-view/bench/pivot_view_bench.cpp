// A pivot of 100,000 rows through the pivot view next to SQLite grouping the same rows, in the same run.
//
// Source: 100,000 rows, three column dimensions (3 x 4 x 5 labels), two row dimensions (10 x 50 labels) and
// two values. Both benchmarks run the same GROUP BY on an in-memory SQLite table.
//
//   SqliteGroupBy   the GROUP BY alone, its rows read into row maps (the reference)
//   PivotView       the same, then the pivot view and the answer's JSON text. The view is made once for the
//                   process, as the manager makes it, so its ready contexts carry over from run to run.
//   PivotViewFirstCall  the same through a view made for the iteration: the first call also makes its
//                   context (instance, engine script, program), with nothing compiled yet.
//
// Counters of PivotView: query_ms, engine_ms, encode_ms (per iteration) and ratio_to_groupby (the
// reference's time over this one's: 1 would mean the pivot costs nothing beyond the query).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "manager/backend/internal/services/dataset-service/pivot-view/pivot_view.hpp"

namespace {

namespace ds = manager::internal::services::dataset_service;
namespace mc = ::tools::remote::manager_client;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100'000;

sqlite3* source() {
  static sqlite3* db = [] {
    sqlite3* h = nullptr;
    sqlite3_open(":memory:", &h);
    sqlite3_exec(h, "CREATE TABLE t (c1 text, c2 text, c3 text, r1 text, r2 text, v1 real, v2 real)", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
    std::mt19937 rng(42);
    auto pick = [&](const char* p, int n) { return p + std::to_string(rng() % n); };
    for (int i = 0; i < kRows; ++i) {
      std::string cells[] = {pick("year ", 3), pick("quarter ", 4), pick("channel ", 5), pick("region ", 10),
                             pick("store ", 50)};
      for (int c = 0; c < 5; ++c) sqlite3_bind_text(st, c + 1, cells[c].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(st, 6, static_cast<double>(rng() % 100000) / 100);
      sqlite3_bind_double(st, 7, static_cast<double>(rng() % 1000));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    return h;
  }();
  return db;
}

// The grouped rows as the cache engine gives them: keys "1".."7".
std::vector<ds::Row> group_by() {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(source(), "SELECT c1, c2, c3, r1, r2, SUM(v1), SUM(v2) FROM t GROUP BY c1, c2, c3, r1, r2", -1,
                     &st, nullptr);
  std::vector<ds::Row> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ds::Row r;
    for (int c = 0; c < 5; ++c) r[std::to_string(c + 1)] = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
    r["6"] = sqlite3_column_double(st, 5);
    r["7"] = sqlite3_column_double(st, 6);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  return rows;
}

class Columns final : public ds::BuilderHandler {
 public:
  Columns() {
    const char* blocks[] = {"columns", "columns", "columns", "rows", "rows", "values", "values"};
    for (int i = 0; i < 7; ++i) {
      ds::ColumnKey k;
      k.Key = std::to_string(i + 1);
      k.BlockKey = blocks[i];
      k.Column.Name = "column " + k.Key;
      k.Column.BaseType =
          i >= 5 ? ::cache_connector::common::ColumnType::Number : ::cache_connector::common::ColumnType::Text;
      keys_.push_back(k);
    }
  }
  std::vector<ds::ColumnKey> GetColumnsByKey() const override { return keys_; }
  ::tools::platform::Result<::cache_connector::common::RuleGroup> MakeRules(const ds::Ctx&) override { return {}; }

 private:
  std::vector<ds::ColumnKey> keys_;
};

double reference_ms = 0;

void BM_SqliteGroupBy(benchmark::State& state) {
  source();
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto rows = group_by();
    total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(rows);
  }
  reference_ms = total / static_cast<double>(state.iterations());
  state.counters["query_ms"] = reference_ms;
}
BENCHMARK(BM_SqliteGroupBy)->Unit(benchmark::kMillisecond)->MinTime(2);

constexpr ds::pivot_view::Settings kSettings{.heap_bytes = std::size_t{1} << 30,
                                             .time_bound = std::chrono::seconds(120),
                                             .max_input_bytes = std::size_t{512} << 20};

ds::PivotShaper& process_view() {
  static ::tools::platform::TimerService timers;  // made first, so it outlives the view
  static auto view = ds::pivot_view::NewPivotView(timers, kSettings);
  return *view;
}

void pivot(benchmark::State& state, bool first_call) {
  source();
  ::tools::platform::TimerService timers;
  Columns builder;
  mc::DataOption option;
  option.method = "pivot";
  double query = 0, engine = 0, encode = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ds::ReturnScheme r;
    r.rows = group_by();
    std::shared_ptr<ds::PivotShaper> own;
    if (first_call) {
      state.PauseTiming();
      own = ds::pivot_view::NewPivotView(timers, kSettings);
      state.ResumeTiming();
    }
    ds::PivotShaper& view = first_call ? *own : process_view();
    auto t1 = Clock::now();
    auto st = view.Make(ds::Ctx(), r, builder, option);
    if (!st) {
      state.SkipWithError(st.error().what().c_str());
      return;
    }
    auto t2 = Clock::now();
    auto text = r.pivot_rows->dump();
    benchmark::DoNotOptimize(text);
    auto t3 = Clock::now();
    query += std::chrono::duration<double, std::milli>(t1 - t0).count();
    engine += std::chrono::duration<double, std::milli>(t2 - t1).count();
    encode += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["query_ms"] = query / n;
  state.counters["engine_ms"] = engine / n;
  state.counters["encode_ms"] = encode / n;
  if (reference_ms > 0) state.counters["ratio_to_groupby"] = reference_ms / ((query + engine + encode) / n);
}

void BM_PivotView(benchmark::State& state) { pivot(state, false); }
BENCHMARK(BM_PivotView)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PivotViewFirstCall(benchmark::State& state) { pivot(state, true); }
BENCHMARK(BM_PivotViewFirstCall)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
