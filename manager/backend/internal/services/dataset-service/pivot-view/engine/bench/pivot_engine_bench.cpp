// Cost of one pivot through the embedded engine, next to the same grouping done by SQLite in the same run.
//
// Source: 100,000 rows with two row dimensions (10 x 50 labels), three column dimensions (3 x 4 x 5 labels)
// and two values (a number and a text), i.e. a cross table of 500 body rows and 60 column leaves.
//
//   EmptyCall        making and disposing of an isolate and its context (the fixed cost of every call)
//   LoadEngine       the same plus compiling and running the engine script
//   Pivot/literal    a whole pivot with the rows written into the program as an array literal
//   Pivot/json       a whole pivot with the rows handed over as a global string and read by JSON.parse
//   Pivot/pooled     the same in a pooled ready context (engine and program run once per context), the rows
//                    handed over as a Float64Array (numbers, and positions in a list of the distinct texts)
//   SqliteGroupBy    GROUP BY of the five dimensions over the same rows in an in-memory SQLite table
//
// Counters: setup_ms (isolate + context), heap_used_MiB / heap_committed_MiB (peak of the call's V8 heap),
// malloced_MiB (V8's peak outside its heap), rss_growth_MiB (peak resident size during the call over the
// size before it), sqlite_MiB (SQLite's own memory high-water mark during the query).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manager/backend/internal/services/dataset-service/pivot-view/engine/pivot_engine.hpp"
#include "manager/backend/internal/tools/js-runner/js_runner.hpp"

namespace {

namespace js = manager::internal::tools::js_runner;
namespace engine = manager::internal::services::dataset_service::pivot_view::engine;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

constexpr int kRows = 100'000;
constexpr double kMiB = 1024.0 * 1024.0;

struct SourceRow {
  std::string r1, r2, c1, c2, c3, note;
  double amount;
};

const std::vector<SourceRow>& source() {
  static const std::vector<SourceRow> rows = [] {
    std::mt19937 rng(42);
    auto pick = [&](const char* prefix, int n) { return prefix + std::to_string(rng() % n); };
    std::vector<SourceRow> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      out.push_back({pick("region ", 10), pick("store ", 50), pick("year ", 3), pick("quarter ", 4),
                     pick("channel ", 5), "note " + std::to_string(i), static_cast<double>(rng() % 100000) / 100});
    }
    return out;
  }();
  return rows;
}

// The rows as the pivot view hands them to the engine: columns first, then rows, then values.
const std::string& rows_json() {
  static const std::string text = [] {
    std::string s = "[";
    char num[32];
    for (std::size_t i = 0; i < source().size(); ++i) {
      const auto& r = source()[i];
      std::snprintf(num, sizeof num, "%.2f", r.amount);
      s += (i ? ",[\"" : "[\"") + r.c1 + "\",\"" + r.c2 + "\",\"" + r.c3 + "\",\"" + r.r1 + "\",\"" + r.r2 + "\"," +
           num + ",\"" + r.note + "\"]";
    }
    return s + "]";
  }();
  return text;
}

constexpr std::string_view kSetup =
    "{columns:[0,1,2],rows:[3,4],values:[{column:5,aggregateFunction:pivotTableEngine.first,label:\"amount\"},"
    "{column:6,aggregateFunction:pivotTableEngine.first,label:\"note\"}]}";

std::string program(std::string_view rows_expression) {
  std::string p =
      "var S = pivotTableEngine.Schema;\n"
      "var table = pivotTableEngine.Table.create([S.String,S.String,S.String,S.String,S.String,"
      "S.Number,S.String]);\ntable.addRows(";
  p += rows_expression;
  p += ");\nvar pivot = pivotTableEngine.PivotTable.createFor(table);\npivot.setup(";
  p += kSetup;
  p += ");\nconst result = pivot.aggregate();\n";
  return p;
}

// Peak resident size since the last reset, and the reset itself (Linux: writing 5 to clear_refs).
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct MemoryWatch {
  long before = 0;
  MemoryWatch() {
    reset_peak_rss();
    before = status_kib("VmRSS:");
  }
  double growth_mib() const { return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0; }
};

js::JsRunner& runner() {
  static ::tools::platform::TimerService timers;  // made first, so it outlives the runner
  static auto r =
      js::make_v8_runner(timers, {.heap_bytes = std::size_t{1} << 30, .time_bound = std::chrono::seconds(120)});
  return *r;
}

void report(benchmark::State& state, const std::vector<js::CallStats>& calls, double rss_growth) {
  double setup = 0, used = 0, committed = 0, malloced = 0;
  for (const auto& c : calls) {
    setup += std::chrono::duration<double, std::milli>(c.setup).count();
    used = std::max(used, c.heap_used_peak / kMiB);
    committed = std::max(committed, c.heap_committed_peak / kMiB);
    malloced = std::max(malloced, c.malloced_peak / kMiB);
  }
  state.counters["setup_ms"] = calls.empty() ? 0 : setup / static_cast<double>(calls.size());
  state.counters["heap_used_MiB"] = used;
  state.counters["heap_committed_MiB"] = committed;
  state.counters["malloced_MiB"] = malloced;
  state.counters["rss_growth_MiB"] = rss_growth;
}

void BM_EmptyCall(benchmark::State& state) {
  std::vector<js::CallStats> calls;
  MemoryWatch mem;
  for (auto _ : state) {
    js::CallStats st;
    if (!runner().call(
            Ctx(), [](js::Session&) { return Status{}; }, &st))
      state.SkipWithError("call failed");
    calls.push_back(st);
  }
  report(state, calls, mem.growth_mib());
}

void BM_LoadEngine(benchmark::State& state) {
  std::vector<js::CallStats> calls;
  MemoryWatch mem;
  for (auto _ : state) {
    js::CallStats st;
    auto ok = runner().call(
        Ctx(), [](js::Session& s) { return s.run(engine::kScriptName, engine::script()); }, &st);
    if (!ok) state.SkipWithError(ok.error().what().c_str());
    calls.push_back(st);
  }
  report(state, calls, mem.growth_mib());
}

// The rows as the pooled program reads them: seven payloads a row (a text's position in texts(), or the amount).
struct TypedRows {
  std::vector<double> payload;
  std::vector<std::string_view> texts;
};
const TypedRows& typed_rows() {
  static const TypedRows rows = [] {
    TypedRows t;
    std::unordered_map<std::string_view, double> index;
    auto text = [&](const std::string& s) {
      auto [it, made] = index.try_emplace(s, static_cast<double>(t.texts.size()));
      if (made) t.texts.push_back(s);
      return it->second;
    };
    for (const auto& r : source()) {
      for (const std::string* c : {&r.c1, &r.c2, &r.c3, &r.r1, &r.r2}) t.payload.push_back(text(*c));
      t.payload.push_back(r.amount);
      t.payload.push_back(text(r.note));
    }
    return t;
  }();
  return rows;
}

js::JsRunner& pool() {
  static ::tools::platform::TimerService timers;
  static auto p = js::make_v8_pool(
      timers, {.heap_bytes = std::size_t{1} << 30, .time_bound = std::chrono::seconds(120)},
      {.prelude = {{std::string(engine::kScriptName), std::string(engine::script())},
                   {"main.js",
                    "var pivotBench = function (p, texts) {\n"
                    "  var n = p.length / 7, rows = new Array(n);\n"
                    "  for (var r = 0, o = 0; r < n; r++, o += 7)\n"
                    "    rows[r] = [texts[p[o]], texts[p[o + 1]], texts[p[o + 2]], texts[p[o + 3]], texts[p[o + 4]],\n"
                    "               p[o + 5], texts[p[o + 6]]];\n"
                    "  var S = pivotTableEngine.Schema;\n"
                    "  var table = pivotTableEngine.Table.create([S.String,S.String,S.String,S.String,S.String,"
                    "S.Number,S.String]);\n"
                    "  table.addRows(rows);\n"
                    "  var pivot = pivotTableEngine.PivotTable.createFor(table);\n"
                    "  pivot.setup(" +
                        std::string(kSetup) +
                        ");\n"
                        "  return pivot.aggregate();\n"
                        "};\n"}},
       .max_idle = 1});
  return *p;
}

// The state's iterations of one call (`call(stats, out)` makes it, leaving the answer's text in out),
// reported under the label with the answer's size.
template <class Call>
void measure(benchmark::State& state, const char* label, const Call& call) {
  std::vector<js::CallStats> calls;
  std::size_t out_size = 0;
  double growth = 0;
  for (auto _ : state) {
    MemoryWatch mem;
    js::CallStats st;
    std::string out;
    auto ok = call(st, out);
    if (!ok) {
      state.SkipWithError(ok.error().what().c_str());
      break;
    }
    growth = std::max(growth, mem.growth_mib());
    out_size = out.size();
    calls.push_back(st);
  }
  report(state, calls, growth);
  state.counters["result_KiB"] = static_cast<double>(out_size) / 1024.0;
  state.counters["source_rows"] = kRows;
  state.SetLabel(label);
}

void BM_Pivot(benchmark::State& state) {
  if (state.range(0) == 2) {
    const TypedRows& rows = typed_rows();
    measure(state, "pooled", [&](js::CallStats& st, std::string& out) {
      return pool().call(
          Ctx(),
          [&](js::Session& s) -> Status {
            KV_CHECK(s.set_global_numbers("pivotPayload", rows.payload));
            KV_CHECK(s.set_global_strings("pivotTexts", rows.texts));
            KV_CHECK(s.run("main.js", "result = pivotBench(pivotPayload, pivotTexts);"));
            out = KV_TRY(s.json("value.js", "result"));
            return {};
          },
          &st);
    });
    return;
  }
  const bool as_json = state.range(0) == 1;
  const std::string code = as_json ? program("JSON.parse(pivotRows)") : program(rows_json());
  measure(state, as_json ? "json" : "literal", [&](js::CallStats& st, std::string& out) {
    return runner().call(
        Ctx(),
        [&](js::Session& s) -> Status {
          KV_CHECK(s.run(engine::kScriptName, engine::script()));
          if (as_json) KV_CHECK(s.set_global_string("pivotRows", rows_json()));
          KV_CHECK(s.run("main.js", code));
          out = KV_TRY(s.json("value.js", "result"));
          return {};
        },
        &st);
  });
}

sqlite3* sqlite_source() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d, "CREATE TABLE src (r1 TEXT, r2 TEXT, c1 TEXT, c2 TEXT, c3 TEXT, amount REAL, note TEXT)", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO src VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (const auto& r : source()) {
      int i = 1;
      for (const std::string* t : {&r.r1, &r.r2, &r.c1, &r.c2, &r.c3}) {
        sqlite3_bind_text(ins, i++, t->c_str(), static_cast<int>(t->size()), SQLITE_STATIC);
      }
      sqlite3_bind_double(ins, 6, r.amount);
      sqlite3_bind_text(ins, 7, r.note.c_str(), static_cast<int>(r.note.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

void BM_SqliteGroupBy(benchmark::State& state) {
  sqlite3* db = sqlite_source();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT c1, c2, c3, r1, r2, min(amount), min(note) FROM src "
                     "GROUP BY c1, c2, c3, r1, r2 ORDER BY r1, r2, c1, c2, c3",
                     -1, &q, nullptr);
  std::size_t groups = 0;
  double growth = 0, sqlite_peak = 0;
  for (auto _ : state) {
    MemoryWatch mem;
    sqlite3_memory_highwater(1);
    groups = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < 7; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(q, c));
      ++groups;
    }
    sqlite3_reset(q);
    benchmark::DoNotOptimize(bytes);
    growth = std::max(growth, mem.growth_mib());
    sqlite_peak = std::max(sqlite_peak, static_cast<double>(sqlite3_memory_highwater(0)) / kMiB);
  }
  sqlite3_finalize(q);
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["rss_growth_MiB"] = growth;
  state.counters["sqlite_MiB"] = sqlite_peak;
  state.counters["source_rows"] = kRows;
}

BENCHMARK(BM_EmptyCall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadEngine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pivot)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SqliteGroupBy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
