// Export writers against plain loops over the same rows, in the same run: each writes 1,000,000 rows
// (KV_EXPORT_BENCH_ROWS) of 8 mixed columns, the cells made by the same ValueToString; the reference for
// CSV is a buffered loop with the same quoting rule, for XLSX a loop over libxlsxwriter in constant-memory
// mode with the same working folder. Reported: rows/s of each and their ratio (writer / reference).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/backend/tools/testing/databases.hpp"
#include "dashboard/backend/internal/services/export-service/export_service.hpp"

namespace {

namespace es = dashboard::internal::services::export_service;
using nlohmann::json;

std::size_t rows_wanted() {
  const char* v = std::getenv("KV_EXPORT_BENCH_ROWS");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

const std::vector<std::string> kKeys = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
const std::vector<std::string> kNames = {"Id", "Amount", "Name", "Flag", "Date", "Ratio", "Note", "Empty"};

// Row i: an integer-valued number, a fraction, a text, a truth value, a date text, a small fraction, a
// text needing quotes every tenth row, a null.
void make_row(std::size_t i, json& row) {
  row = json::object();
  row["k0"] = static_cast<double>(i);
  row["k1"] = static_cast<double>(i) * 1.25 + 0.5;
  row["k2"] = "name " + std::to_string(i % 1000);
  row["k3"] = i % 2 == 0;
  row["k4"] = "2024-05-17T10:20:30Z";
  row["k5"] = 1.0 / static_cast<double>(i + 3);
  row["k6"] = i % 10 == 0 ? "a;b \"c\"" : "plain";
  row["k7"] = nullptr;
}

es::ExportDataRequest request(std::size_t n, std::size_t& i) {
  es::ExportDataRequest r{.ColumnNames = kNames, .ColumnTypes = std::vector<std::string>(8, "string")};
  for (std::size_t c = 0; c < 8; ++c) r.DataKeyToColumnName[kKeys[c]] = kNames[c];
  r.Rows = [n, &i](es::Row& row) -> es::Result<bool> {
    if (i == n) return false;
    make_row(i++, row);
    return true;
  };
  return r;
}

template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void reference_csv(const std::filesystem::path& path, std::size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string buf;
  auto flush = [&] {
    if (::write(fd, buf.data(), buf.size()) < 0) std::abort();
    buf.clear();
  };
  auto field = [&](const std::string& f) {
    if (!f.empty() && (f.find_first_of(";\"\r\n") != std::string::npos || f[0] == ' ' || f == "\\.")) {
      buf.push_back('"');
      for (char c : f) {
        if (c == '"') buf.push_back('"');
        buf.push_back(c);
      }
      buf.push_back('"');
    } else {
      buf += f;
    }
  };
  for (std::size_t c = 0; c < 8; ++c) {
    if (c) buf.push_back(';');
    field(kNames[c]);
  }
  buf.push_back('\n');
  json row;
  for (std::size_t i = 0; i < n; ++i) {
    make_row(i, row);
    for (std::size_t c = 0; c < 8; ++c) {
      if (c) buf.push_back(';');
      field(es::ValueToString(row[kKeys[c]], true));
    }
    buf.push_back('\n');
    if (buf.size() >= 4096) flush();
  }
  flush();
  ::close(fd);
}

void reference_xlsx(const std::filesystem::path& path, const std::filesystem::path& dir, std::size_t n) {
  std::string tmp = dir.string();
  lxw_workbook_options opt{};
  opt.constant_memory = LXW_TRUE;
  opt.tmpdir = tmp.data();
  opt.use_zip64 = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  for (lxw_col_t c = 0; c < 8; ++c) worksheet_write_string(ws, 0, c, kNames[c].c_str(), nullptr);
  json row;
  for (std::size_t i = 0; i < n; ++i) {
    make_row(i, row);
    for (lxw_col_t c = 0; c < 8; ++c) {
      const std::string t = es::ValueToString(row[kKeys[c]], true);
      if (!t.empty()) worksheet_write_string(ws, static_cast<lxw_row_t>(i + 1), c, t.c_str(), nullptr);
    }
  }
  workbook_close(wb);
}

void report(benchmark::State& st, std::size_t n, double writer_s, double ref_s) {
  st.counters["writer_rows_per_s"] = static_cast<double>(n) / writer_s;
  st.counters["reference_rows_per_s"] = static_cast<double>(n) / ref_s;
  st.counters["ratio"] = ref_s / writer_s;
}

void BM_ExportCSV(benchmark::State& st) {
  const std::size_t n = rows_wanted();
  tools::testing::TempDir dir;
  tools::platform::TimerService timers;
  es::TmpFilesStore store(
      *tools::tmp_files::NewFileSystemRepo(dir.path(), timers, {}, std::make_shared<tools::platform::SystemClock>()));
  es::ExportService svc(store, std::make_shared<tools::logging::Logger>());
  for (auto _ : st) {
    const double ref = seconds([&] { reference_csv(dir.path() / "ref.csv", n); });
    std::size_t i = 0;
    auto req = request(n, i);
    const double w = seconds([&] {
      auto f = svc.ExportCSV(req);
      if (!f) st.SkipWithError(f.error().what().c_str());
    });
    report(st, n, w, ref);
  }
}

void BM_ExportExcel(benchmark::State& st) {
  const std::size_t n = rows_wanted();
  tools::testing::TempDir dir;
  tools::platform::TimerService timers;
  es::TmpFilesStore store(
      *tools::tmp_files::NewFileSystemRepo(dir.path(), timers, {}, std::make_shared<tools::platform::SystemClock>()));
  es::ExportService svc(store, std::make_shared<tools::logging::Logger>());
  for (auto _ : st) {
    const double ref = seconds([&] { reference_xlsx(dir.path() / "ref.xlsx", dir.path(), n); });
    std::size_t i = 0;
    auto req = request(n, i);
    const double w = seconds([&] {
      auto f = svc.ExportExcel(req);
      if (!f) st.SkipWithError(f.error().what().c_str());
    });
    report(st, n, w, ref);
  }
}

BENCHMARK(BM_ExportCSV)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ExportExcel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
