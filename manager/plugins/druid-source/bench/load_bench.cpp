// Rows per second of a Druid answer of 1M rows x 10 text columns (about 230 MB of JSON) loaded the way the
// manager loads it: the importer, druid-source streaming the answer, the push and the receiver into the SQLite
// cache. Next to it, in the same run, the reference: the same request and parser (druid_source::RowParser) in
// this process inserting each row with a prepared statement in one transaction into the same collection table
// (as the cache engine creates it) on the store's settings. Reports host/reference as "ratio" (target >= 0.6)
// and the plug-in's peak memory for the full answer against a quarter of it (target: within 8 MiB).
//
//   build/bench/druid_source_load_bench   (needs the shared PostgreSQL and Redis; KV_DRUID_BENCH_ROWS=1000000)

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "manager/plugins/druid-source/druid.hpp"
#include "manager/plugins/druid-source/druid_fake.hpp"
#include "manager/plugins/xls-source/host/load_bench.hpp"

namespace {

namespace mi = manager::internal;

constexpr int kColumns = 10;

int64_t bench_rows() {
  const char* v = std::getenv("KV_DRUID_BENCH_ROWS");
  return v && std::atoll(v) > 0 ? std::atoll(v) : 1'000'000;
}

druid_source::testing::DruidFake& fake() {
  static druid_source::testing::DruidFake f;
  return f;
}

std::string query(int64_t rows) { return "select * from wide rows=" + std::to_string(rows); }

std::vector<service::FieldValue> connect_fields() {
  return {{"host", fake().host(), {}}, {"port", fake().port(), {}}, {"login", "druid", {}}, {"password", "secret", {}}};
}

std::vector<service::ColumnInfo> load_columns() {
  std::vector<service::ColumnInfo> cols;
  for (int c = 0; c < kColumns; ++c) cols.push_back({"c" + std::to_string(c), std::to_string(c), "VARCHAR", {}});
  return cols;
}

std::vector<cache_connector::common::Column> store_columns() {
  std::vector<cache_connector::common::Column> cols;
  for (int c = 0; c < kColumns; ++c)
    cols.push_back({"col_" + std::to_string(c), cache_connector::common::ColumnType::Text});
  return cols;
}

// The reference: the request and the parser in this process, one prepared insert per row, one transaction.
void BM_ParserIntoSqlite(benchmark::State& state) {
  const int64_t want = bench_rows();
  tools::testing::TempDir dir;
  xls_source::testing::ReferenceTable ref((dir.path() / "ref.db").string(), store_columns());
  const auto by_name = druid_source::GetColumnsMap(load_columns());
  druid_source::DruidClient client;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto err = ref.create(); !err.empty()) return state.SkipWithError(err.c_str());
    auto conn = client.GetConnection(tools::platform::Ctx(), connect_fields());
    if (!conn) return state.SkipWithError(conn.error().what().c_str());
    state.ResumeTiming();
    ref.begin();
    druid_source::RowParser parser(by_name, [&](service::DataItem&& row) {
      for (int c = 0; c < kColumns; ++c) {
        auto it = row.find(std::to_string(c));
        const std::string* s = it == row.end() ? nullptr : it->second.get_if<std::string>();
        if (s) sqlite3_bind_text(ref.statement(), c + 2, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(ref.statement(), c + 2);
      }
      ref.insert();
      return true;
    });
    auto posted = client.Post(tools::platform::Ctx(), *conn, druid_source::QueryBody(query(want), false),
                              [&](std::string_view block) { return parser.write(block); });
    const bool parsed = posted && parser.finish();
    if (!ref.commit() || !parsed) return state.SkipWithError("reference load failed");
    if (ref.rows() != want) return state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * want);
}

std::map<int64_t, double>& peaks() {
  static std::map<int64_t, double> p;
  return p;
}

// The manager's load path; each size in a host (and plug-in process) of its own. Arg 0: the full size.
void BM_HostLoadIntoSqlite(benchmark::State& state) {
  const int64_t rows = state.range(0) == 0 ? bench_rows() : bench_rows() / state.range(0);
  xls_source::testing::Host h({.plugins = {"druid-source"}});
  if (!h.ok()) return state.SkipWithError("host not set up");
  std::vector<std::tuple<std::string, int, std::string>> cols;
  std::vector<std::string> types;
  for (int c = 0; c < kColumns; ++c) {
    cols.emplace_back("c" + std::to_string(c), 0, std::to_string(c));
    types.push_back("VARCHAR");
  }
  const auto id =
      h.dataset("druid-source", {{"sql", query(rows)}}, cols, types,
                {{"host", fake().host()}, {"port", fake().port()}, {"login", "druid"}, {"password", "secret"}});
  if (double peak = xls_source::testing::HostLoad(state, h, id, rows, "druid-source"); peak >= 0)
    peaks()[state.range(0)] = peak;
}

BENCHMARK(BM_ParserIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// 0: all rows (KV_DRUID_BENCH_ROWS); 4: a quarter of them, for the comparison of peaks.
BENCHMARK(BM_HostLoadIntoSqlite)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  if (double r = rates.ratio("BM_HostLoadIntoSqlite/0", "BM_ParserIntoSqlite"); r > 0)
    std::printf("host load / parser into SQLite: %.3f (target >= 0.6)\n", r);
  auto& p = peaks();
  if (p.count(0) && p.count(4))
    std::printf("plug-in peak, all rows - a quarter: %.1f MiB (target <= 8)\n", p[0] - p[4]);
  benchmark::Shutdown();
  return 0;
}
