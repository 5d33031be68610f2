// The CSV export of 1,000,000 rows of 8 mixed columns (text with commas and quotes, integers, floats,
// booleans, times, NULLs) to its zipped CSV, next to a plain loop writing the same rows with the same value
// texts and field rules into a file and zipping it with the same libzip settings. Reports both rates in rows
// per second, their ratio (export / loop) and the process's resident memory before and after each run (the
// rows themselves are in memory before either starts). KV_EXPORT_BENCH_ROWS changes the row count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/backend/tools/fsutil/confine.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/internal/services/websocket-service/testing_browsers.hpp"
#include "manager/backend/internal/repository/storage-repo/storage_repo.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
#include "manager/backend/internal/tools/export/csv.hpp"
#include "manager/backend/internal/tools/export/export.hpp"

namespace {

namespace ex = manager::internal::tools::export_;
namespace fs = std::filesystem;
using ::tools::db::Value;

// The record store and the browsers of the benchmark: nothing to save, nobody to tell.
class NoRecords final : public manager::internal::repository::storage_repo::Repository {
 public:
  ::tools::platform::Status Create(const ::tools::platform::Ctx&, manager::internal::models::Storage&) override {
    return {};
  }
  ::tools::platform::Status Save(const ::tools::platform::Ctx&, const manager::internal::models::Storage&) override {
    return {};
  }
};
using NoBrowsers = manager::internal::services::websocket_service::testing::NoBrowsers;

std::uint64_t rss() { return ::tools::proc_stats::ReadResidentBytes(::getpid()).value_or(0); }

ex::ReturnScheme make_rows(std::size_t n) {
  ex::ReturnScheme r;
  r.dataset = manager::internal::models::Dataset{};
  const char* names[] = {"Name", "Region", "Amount", "Count", "Ratio", "Active", "At", "Note"};
  for (int i = 0; i < 8; ++i) {
    manager::internal::models::Column c;
    c.Base.Id = static_cast<std::uint64_t>(i + 1);
    c.Name = names[i];
    c.Order = i;
    r.dataset->Columns.push_back(c);
    r.columns.push_back({std::to_string(i + 1), "", c});
  }
  const auto t0 = ::tools::db::Time(std::chrono::sys_days(std::chrono::year(2023) / 1 / 1));
  r.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    r.rows.push_back({{"id", Value(static_cast<std::int64_t>(i))},
                      {"1", Value("customer " + std::to_string(i))},
                      {"2", Value(i % 3 == 0 ? "North, East" : "say \"hi\"")},
                      {"3", Value(static_cast<double>(i) * 1.25)},
                      {"4", Value(static_cast<std::int64_t>(i * 7))},
                      {"5", Value(1.0 / static_cast<double>(i + 1))},
                      {"6", Value(i % 2 == 0)},
                      {"7", Value(t0 + std::chrono::seconds(i) + std::chrono::milliseconds(i % 1000))},
                      {"8", i % 5 == 0 ? Value(nullptr) : Value(" lead")}});
  }
  return r;
}

void BM_ExportNextToPlainLoop(benchmark::State& state) {
  const std::size_t n =
      std::getenv("KV_EXPORT_BENCH_ROWS") ? std::stoul(std::getenv("KV_EXPORT_BENCH_ROWS")) : 1'000'000;
  ::tools::testing::TempDir dir;
  const fs::path root = dir.path() / "storage";
  fs::create_directories(root / "tmp");
  std::map<std::string, ex::ReturnScheme> results;
  results["Sales"] = make_rows(n);
  ::tools::platform::Executor executor({.name = "csv-export", .threads = 1});
  ex::Exporter exporter(std::make_shared<NoRecords>(), std::make_shared<NoBrowsers>(), executor,
                        {.storage_root = root.string(),
                         .tmp_root = (root / "tmp").string(),
                         .clock = std::make_shared<::tools::platform::SystemClock>()});
  const std::uint64_t rows_rss = rss();
  double export_s = 0, loop_s = 0;
  std::uint64_t export_rss = 0, loop_rss = 0;
  std::uint64_t id = 1;
  for (auto _ : state) {
    manager::internal::models::Storage record;
    record.Id = id++;
    auto t = std::chrono::steady_clock::now();
    auto done = exporter.ToCSV(1, results, record);
    export_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    export_rss = rss();
    if (!done) state.SkipWithError(done.error().what().c_str());

    // The reference: the same texts and field rules written by hand, zipped the same way.
    t = std::chrono::steady_clock::now();
    const fs::path csv = dir.path() / "plain.csv";
    {
      std::ofstream out(csv, std::ios::binary);
      std::string line;
      const auto& r = results["Sales"];
      for (const auto& c : r.dataset->Columns) {
        if (!line.empty()) line.push_back(',');
        ex::AppendField(line, c.Name);
      }
      line.push_back('\n');
      for (const auto& row : r.rows) {
        bool first = true;
        for (int k = 1; k <= 8; ++k) {
          if (!first) line.push_back(',');
          first = false;
          ex::AppendField(line, ex::ValueText(row.at(std::to_string(k))));
        }
        line.push_back('\n');
        if (line.size() > (1 << 16)) {
          out << line;
          line.clear();
        }
      }
      out << line;
    }
    auto w = ::tools::zip::Writer::ToFile((dir.path() / "plain.zip").string());
    (void)w->add_file("plain.csv", csv.string());
    (void)w->close();
    loop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    loop_rss = rss();
  }
  executor.stop();
  state.counters["rows"] = static_cast<double>(n);
  state.counters["export_rows_per_s"] = static_cast<double>(n) / export_s;
  state.counters["loop_rows_per_s"] = static_cast<double>(n) / loop_s;
  state.counters["ratio"] = loop_s / export_s;
  state.counters["rss_rows_MB"] = static_cast<double>(rows_rss) / 1e6;
  state.counters["rss_after_export_MB"] = static_cast<double>(export_rss) / 1e6;
  state.counters["rss_after_loop_MB"] = static_cast<double>(loop_rss) / 1e6;
}
BENCHMARK(BM_ExportNextToPlainLoop)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
