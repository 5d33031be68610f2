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
#include <fstream>
#include <map>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "manager/plugins/kaggle-source/handlers.hpp"
#include "manager/plugins/xls-source/host/testing_host.hpp"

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

struct Inserter {
  sqlite3_stmt* ins = nullptr;
  std::vector<std::string> ids;
  int field = 0;
  int64_t rows = 0;
  bool ok = true;
  static void on_field(void* data, std::size_t len, void* self) {
    auto& me = *static_cast<Inserter*>(self);
    if (me.field < kColumns && me.rows >= 0)
      sqlite3_bind_text(me.ins, me.field + 2, static_cast<const char*>(data), static_cast<int>(len), SQLITE_TRANSIENT);
    ++me.field;
  }
  static void on_line(int, void* self) {
    auto& me = *static_cast<Inserter*>(self);
    me.field = 0;
    if (me.rows++ < 0) return;  // the header
    if (me.ids.empty()) me.ids = cache_connector::sql_helpers::NewRowIds(1000);
    sqlite3_bind_text(me.ins, 1, me.ids.back().data(), static_cast<int>(me.ids.back().size()), SQLITE_TRANSIENT);
    me.ids.pop_back();
    me.ok = sqlite3_step(me.ins) == SQLITE_DONE && me.ok;
    sqlite3_reset(me.ins);
  }
};

// The reference: libcsv over the file in this process, one prepared insert per line, one transaction.
void BM_LibcsvIntoSqlite(benchmark::State& state) {
  const int64_t rows = bench_rows();
  const std::string file = files().path(rows);
  tools::testing::TempDir dir;
  const auto db = (dir.path() / "ref.db").string();
  const auto columns = store_columns();
  sqlite3* lite = nullptr;
  int round = 0;
  for (auto _ : state) {
    const std::string table = "ref_" + std::to_string(round++);
    state.PauseTiming();
    auto engine = cache_connector::CreateEngine("sqlite", db, nullptr);
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), table, columns))
      return state.SkipWithError("collection not created");
    (*engine)->Disconnect();
    if (!lite && (sqlite3_open(db.c_str(), &lite) != SQLITE_OK ||
                  sqlite3_exec(lite, cache_connector::drivers::driver_sqlite::ConnectionPragmas().c_str(), nullptr,
                               nullptr, nullptr) != SQLITE_OK))
      return state.SkipWithError("sqlite not opened");
    state.ResumeTiming();
    std::string sql = "INSERT INTO " + table + " (id";
    for (const auto& c : columns) sql += ", " + c.Name;
    sql += ") VALUES (?,?,?,?,?,?,?,?,?,?,?)";
    Inserter in;
    in.rows = -1;
    sqlite3_prepare_v2(lite, sql.c_str(), -1, &in.ins, nullptr);
    sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
    csv_parser p;
    csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::string buf(64 * 1024, '\0');
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;)
      if (csv_parse(&p, buf.data(), n, Inserter::on_field, Inserter::on_line, &in) != n) in.ok = false;
    csv_fini(&p, Inserter::on_field, Inserter::on_line, &in);
    csv_free(&p);
    std::fclose(f);
    in.ok = sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && in.ok;
    sqlite3_finalize(in.ins);
    if (!in.ok) return state.SkipWithError("reference insert failed");
    if (in.rows != rows) return state.SkipWithError("rows lost");
  }
  sqlite3_close(lite);
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

std::map<int64_t, double>& peaks() {
  static std::map<int64_t, double> p;
  return p;
}

long peak_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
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
  for (auto _ : state) {
    if (auto st = h.start(id); !st) return state.SkipWithError(st.error().what().c_str());
    auto d = h.ended(id, 60'000);
    if (d.State != mi::models::DatasetState::Loaded || d.Metadata.Count != rows)
      return state.SkipWithError(fmt::format("load did not complete with every row: state {}, {} of {} rows, {}",
                                             static_cast<int>(d.State), d.Metadata.Count, rows, d.ErrorMessage)
                                     .c_str());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  const double peak = static_cast<double>(peak_kib(h.plugin_pid("kaggle-source"))) / 1024.0;
  state.counters["plugin_peak_MiB"] = peak;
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
