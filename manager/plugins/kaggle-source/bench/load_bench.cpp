// Rows per second of a CSV file of 1M rows and 10 columns (about 100 MB) served by a local fake of the
// dataset service from a file and loaded the way the manager loads it: the importer, kaggle-source
// downloading and parsing the stream, the push and the receiver into the SQLite cache store. Next to it, in
// the same run, the reference: libcsv reading the same file in this process and inserting each line with a
// prepared statement in one transaction into the same collection table (as the cache engine creates it) on
// the store's settings. Reports host/reference as "ratio" (target >= 0.6) and the plug-in's peak memory for
// the full file and a 250k-row file (target: within 8 MiB).
//
//   build/bench/kaggle_source_load_bench   (needs the shared PostgreSQL and Redis; KV_KAGGLE_BENCH_ROWS=1000000)

#include <benchmark/benchmark.h>
#include <csv.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "manager/plugins/kaggle-source/handlers.hpp"
#include "manager/plugins/xls-source/host/load_bench.hpp"

namespace {

namespace fs = std::filesystem;
namespace mi = manager::internal;

constexpr int kColumns = 10;

int64_t bench_rows() {
  const char* v = std::getenv("KV_KAGGLE_BENCH_ROWS");
  return v && std::atoll(v) > 0 ? std::atoll(v) : 1'000'000;
}

// The files, made once: <dir>/owner/data/<rows>.csv, served below <dir>.
struct Files {
  tools::testing::TempDir dir;
  std::map<int64_t, std::string> made;
  std::string path(int64_t rows) {
    auto& p = made[rows];
    if (!p.empty()) return p;
    fs::create_directories(dir.path() / "owner" / "data");
    p = (dir.path() / "owner" / "data" / (std::to_string(rows) + ".csv")).string();
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::string line;
    for (int c = 0; c < kColumns; ++c) line += (c ? "," : "") + fmt::format("column_{}", c);
    line += "\n";
    std::fputs(line.c_str(), f);
    for (int64_t i = 0; i < rows; ++i) {
      line = fmt::format("{},{},\"text, more {}\",{}.{:03},name_{:010},{},\"q\"\"{}\",{},value_{},{}\n", i, i * 7,
                         i % 977, i, i % 1000, i, i * 31 % 100000, i % 13, i % 2 ? "yes" : "no", i % 5000, i * 3);
      std::fputs(line.c_str(), f);
    }
    std::fclose(f);
    return p;
  }
};

Files& files() {
  static Files f;
  return f;
}

// The dataset service's download route over the files.
struct Service {
  tools::http::Engine engine;
  std::unique_ptr<tools::http::Server> server;
  Service() {
    engine.static_dir("/api/v1/datasets/download", files().dir.path());
    tools::http::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.io_threads = 2;
    server = std::make_unique<tools::http::Server>(engine, s);
    (void)server->start();
  }
  ~Service() { (void)server->shutdown(std::chrono::seconds(5)); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server->port()); }
};

std::vector<cache_connector::common::Column> store_columns() {
  std::vector<cache_connector::common::Column> cols;
  for (int c = 0; c < kColumns; ++c)
    cols.push_back({"col_" + std::to_string(c), cache_connector::common::ColumnType{}});
  return cols;
}

// The reference's libcsv callbacks: fields bound as they come, each line inserted (the header skipped).
struct Inserter {
  xls_source::testing::ReferenceTable& ref;
  int field = 0;
  bool header = true;
  static void on_field(void* data, std::size_t len, void* self) {
    auto& me = *static_cast<Inserter*>(self);
    if (me.field < kColumns && !me.header)
      sqlite3_bind_text(me.ref.statement(), me.field + 2, static_cast<const char*>(data), static_cast<int>(len),
                        SQLITE_TRANSIENT);
    ++me.field;
  }
  static void on_line(int, void* self) {
    auto& me = *static_cast<Inserter*>(self);
    me.field = 0;
    if (me.header) {
      me.header = false;
      return;
    }
    me.ref.insert();
  }
};

// The reference: libcsv over the file in this process, one prepared insert per line, one transaction.
void BM_LibcsvIntoSqlite(benchmark::State& state) {
  const int64_t rows = bench_rows();
  const std::string file = files().path(rows);
  tools::testing::TempDir dir;
  xls_source::testing::ReferenceTable ref((dir.path() / "ref.db").string(), store_columns());
  for (auto _ : state) {
    state.PauseTiming();
    if (auto err = ref.create(); !err.empty()) return state.SkipWithError(err.c_str());
    state.ResumeTiming();
    ref.begin();
    Inserter in{ref};
    bool parsed = true;
    csv_parser p;
    csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::string buf(64 * 1024, '\0');
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;)
      if (csv_parse(&p, buf.data(), n, Inserter::on_field, Inserter::on_line, &in) != n) parsed = false;
    csv_fini(&p, Inserter::on_field, Inserter::on_line, &in);
    csv_free(&p);
    std::fclose(f);
    if (!ref.commit() || !parsed) return state.SkipWithError("reference insert failed");
    if (ref.rows() != rows) return state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

std::map<int64_t, double>& peaks() {
  static std::map<int64_t, double> p;
  return p;
}

// The manager's load path; each size in a host (and plug-in process) of its own.
void BM_HostLoadIntoSqlite(benchmark::State& state) {
  const int64_t rows = state.range(0) == 0 ? bench_rows() : state.range(0);
  const std::string file = files().path(rows);
  Service service;
  // The plug-in the host starts finds the fake through its environment.
  ::setenv(kaggle_source::kApiEnv, service.url().c_str(), 1);
  xls_source::testing::Host h({.plugins = {"kaggle-source"}});
  if (!h.ok()) return state.SkipWithError("host not set up");
  std::vector<std::tuple<std::string, int, std::string>> cols;
  for (int c = 0; c < kColumns; ++c) cols.emplace_back("column_" + std::to_string(c), 0, std::to_string(c));
  const auto id = h.dataset("kaggle-source", {{"id", "owner/data/" + std::to_string(rows) + ".csv"}}, cols, {},
                            {{"user", "bench"}, {"token", "bench-token"}});
  const double peak = xls_source::testing::HostLoad(state, h, id, rows, "kaggle-source");
  if (peak < 0) return;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  peaks()[state.range(0)] = peak;
}

BENCHMARK(BM_LibcsvIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// 0: the full size (KV_KAGGLE_BENCH_ROWS); 250000: the comparison of peaks.
BENCHMARK(BM_HostLoadIntoSqlite)->Arg(0)->Arg(250'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  if (double r = rates.ratio("BM_HostLoadIntoSqlite/0", "BM_LibcsvIntoSqlite"); r > 0)
    std::printf("host load / libcsv into SQLite: %.3f (target >= 0.6)\n", r);
  auto& p = peaks();
  if (p.count(0) && p.count(250'000))
    std::printf("plug-in peak full file - 250k rows: %.1f MiB (target <= 8)\n", p[0] - p[250'000]);
  benchmark::Shutdown();
  return 0;
}
