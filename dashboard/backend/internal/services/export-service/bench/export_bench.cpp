// Export writers against plain loops over the same rows, in the same run: each writes 1,000,000 rows
// (KV_EXPORT_BENCH_ROWS) of 8 mixed columns, the cells made by the same ValueToString; the reference for
// CSV is a buffered loop with the same quoting rule, for XLSX a loop over libxlsxwriter in constant-memory
// mode with the same working folder. Reported: rows/s of each and their ratio (writer / reference).
// Then ExportData as CSV over the manager client from a loopback manager that streams its answer (rows
// before columns, as the manager writes them): the process's peak resident memory during a 10,000-row
// export and during a 1,000,000-row one (KV_EXPORT_BENCH_DATA_ROWS), and their difference (target: within
// 64 MiB).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <atomic>
#include <thread>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "dashboard/backend/internal/services/export-service/data_export.hpp"
#include "dashboard/backend/internal/services/export-service/export_service.hpp"

namespace {

namespace es = dashboard::internal::services::export_service;
using nlohmann::json;

// Both writer benchmarks read this, so they export the same number of rows. A value that does not
// start with a number parses as 0. The default of 1,000,000 plus the header row still fits the
// 1,048,576 rows an XLSX sheet can hold.
std::size_t rows_wanted() {
  const char* v = std::getenv("KV_EXPORT_BENCH_ROWS");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

// Keys address a row's cells and names are the headers. The two lists pair up by position (k0 is
// "Id", k7 is "Empty"), and the loops count to a literal 8, so a column added to one list must be
// added to the other and to those loops.
const std::vector<std::string> kKeys = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
const std::vector<std::string> kNames = {"Id", "Amount", "Name", "Flag", "Date", "Ratio", "Note", "Empty"};

// Row i: an integer-valued number, a fraction, a text, a truth value, a date text, a small fraction, a
// text needing quotes every tenth row, a null.
void make_row(std::size_t i, json& row) {
  // Starts from a fresh object, so callers can pass the same `row` again and again. Row 7, for
  // example, gets 7.0, 9.25, "name 7", false, the date, 0.1, "plain" and null.
  row = json::object();
  row["k0"] = static_cast<double>(i);
  row["k1"] = static_cast<double>(i) * 1.25 + 0.5;
  row["k2"] = "name " + std::to_string(i % 1000);
  row["k3"] = i % 2 == 0;
  row["k4"] = "2024-05-17T10:20:30Z";
  // The + 3 keeps the divisor above zero at row 0, where the cell is 1/3, a fraction with no short
  // decimal form.
  row["k5"] = 1.0 / static_cast<double>(i + 3);
  // Holds both the separator and quotes, so in CSV this cell has to become "a;b ""c""".
  row["k6"] = i % 10 == 0 ? "a;b \"c\"" : "plain";
  row["k7"] = nullptr;
}

// The row cursor `i` belongs to the caller and is captured by reference: it must start at 0 and
// outlive the request. A request serves one pass, because once `i` reaches n each further call
// reports the end.
es::ExportDataRequest request(std::size_t n, std::size_t& i) {
  es::ExportDataRequest r{.ColumnNames = kNames, .ColumnTypes = std::vector<std::string>(8, "string")};
  for (std::size_t c = 0; c < 8; ++c) r.DataKeyToColumnName[kKeys[c]] = kNames[c];
  // The writer pulls rows one at a time, true meaning `row` was filled and false meaning the end.
  // Rows are made on demand, so the cost of making them falls inside the timed span, as it does in
  // the reference loops.
  r.Rows = [n, &i](es::Row& row) -> es::Result<bool> {
    if (i == n) return false;
    make_row(i++, row);
    return true;
  };
  return r;
}

template <class F>
double seconds(F&& f) {
  // A steady clock, so that an adjustment of the system time during a long export cannot distort
  // the result.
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
    // A field is quoted if it contains the separator, a quote or a line break, starts with a
    // space, or is exactly \. ; an empty field stays bare. Changing this rule makes the comparison
    // uneven, since the output would no longer match the writer's.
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
    // Checked only between rows, so the buffer can pass 4096 bytes by up to one row and a row is
    // never split by the test itself.
    if (buf.size() >= 4096) flush();
  }
  // Writes the tail that never reached the threshold; a small export may consist of this alone.
  flush();
  ::close(fd);
}

void reference_xlsx(const std::filesystem::path& path, const std::filesystem::path& dir, std::size_t n) {
  std::string tmp = dir.string();
  lxw_workbook_options opt{};
  // In this mode the library keeps only the current row in memory and moves earlier ones to a
  // temporary file, so rows must be written in ascending order, as the loop below does.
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
      // Sheet row 0 holds the headers, so data row i lands on i + 1. An empty text leaves the cell
      // out altogether.
      if (!t.empty()) worksheet_write_string(ws, static_cast<lxw_row_t>(i + 1), c, t.c_str(), nullptr);
    }
  }
  // The library assembles and compresses the file here and frees the workbook, so this call has to
  // stay inside the timed function.
  workbook_close(wb);
}

void report(benchmark::State& st, std::size_t n, double writer_s, double ref_s) {
  st.counters["writer_rows_per_s"] = static_cast<double>(n) / writer_s;
  st.counters["reference_rows_per_s"] = static_cast<double>(n) / ref_s;
  // Time over time, turned round so that higher is better: a writer taking 4 s against a reference
  // of 2 s gives 0.5, half the reference's speed.
  st.counters["ratio"] = ref_s / writer_s;
}

void BM_ExportCSV(benchmark::State& st) {
  const std::size_t n = rows_wanted();
  // Locals are destroyed in reverse order, so the service goes first, then the store, the timers
  // and finally the folder. Keep the declarations in this order.
  tools::testing::TempDir dir;
  tools::platform::TimerService timers;
  es::TmpFilesStore store(
      *tools::tmp_files::NewFileSystemRepo(dir.path(), timers, {}, std::make_shared<tools::platform::SystemClock>()));
  es::ExportService svc(store, std::make_shared<tools::logging::Logger>());
  for (auto _ : st) {
    const double ref = seconds([&] { reference_csv(dir.path() / "ref.csv", n); });
    // A new cursor for each iteration; a used one would make the request report its end at once.
    std::size_t i = 0;
    auto req = request(n, i);
    const double w = seconds([&] {
      // The result is local to the lambda, so releasing the returned file also counts towards the
      // writer's time.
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
    // The reference puts its output and its working files in the folder the store uses, so both
    // sides write to the same file system.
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

// A manager whose data route streams `rows` generated rows of one entry, then its columns.
struct StreamingManager {
  StreamingManager() {
    e.POST("/api/module/v1/dataset/data", [this](::tools::http::Context& c) {
      auto out = c.stream();
      if (!out.start(200, {{"Content-Type", "application/json"}})) return;
      // The JSON is put together by hand so that rows can leave before the columns and the total
      // are written. The single entry has the key "t".
      std::string block = R"({"t":{"rows":[)";
      json row;
      for (std::size_t i = 0; i < rows.load(); ++i) {
        make_row(i, row);
        if (i > 0) block += ',';
        block += row.dump();
        // Blocks of about 64 KiB keep this handler's own memory small. It runs in the process
        // whose resident size is measured, so a whole answer built here would be counted against
        // the exporter.
        if (block.size() >= (1 << 16)) {
          if (!out.write(std::move(block))) return;
          // The string was moved from, so it is cleared to a known empty state before being filled
          // again.
          block.clear();
        }
      }
      json columns = json::array();
      for (std::size_t k = 0; k < 8; ++k)
        columns.push_back({{"key", kKeys[k]}, {"column", {{"name", kNames[k]}, {"field_type", "string"}}}});
      block += "],\"total\":" + std::to_string(rows.load()) + ",\"columns\":" + columns.dump() + "}}";
      if (out.write(std::move(block))) out.finish();
    });
    s = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  ::tools::http::Engine e;
  // Declared after the engine and therefore destroyed before it, so the server does not outlive
  // the routes it serves.
  std::unique_ptr<::tools::http::testing::TestServer> s;
  // Atomic because the benchmark sets it while the handler reads it on the server's side.
  std::atomic<std::size_t> rows{0};
};

// The peak resident bytes while f runs, sampled every 5 ms.
template <class F>
std::uint64_t peak_rss(F&& f) {
  std::atomic<bool> done{false};
  // Starts from a reading taken before f runs, so even a very short f yields a value.
  std::atomic<std::uint64_t> peak{::tools::proc_stats::ReadResidentBytes(::getpid()).value_or(0)};
  std::thread sampler([&] {
    while (!done.load()) {
      const auto now = ::tools::proc_stats::ReadResidentBytes(::getpid()).value_or(0);
      // Only the sampler writes the peak once it has started, so a separate load and store are
      // enough. A spike shorter than the 5 ms pause can go unseen.
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  f();
  done.store(true);
  // The join comes before the final read, so the last sample is included.
  sampler.join();
  return peak.load();
}

void BM_ExportDataResidentMemory(benchmark::State& st) {
  const char* v = std::getenv("KV_EXPORT_BENCH_DATA_ROWS");
  const std::size_t n = v ? std::strtoull(v, nullptr, 10) : 1'000'000;
  StreamingManager manager;
  namespace gwt = ::tools::remote::gateway_client::testing;
  gwt::FakeGateway gw;
  gw.set("manager", manager.s->url(""));
  auto client = ::tools::remote::manager_client::NewManagerHTTPClient(
      gwt::TestHTTP(), gwt::TestGatewayClient(gw, gwt::TestHTTP()), "dashboard", "s", gwt::FastOptions());
  tools::testing::TempDir dir;
  tools::platform::TimerService timers;
  es::TmpFilesStore store(
      *tools::tmp_files::NewFileSystemRepo(dir.path(), timers, {}, std::make_shared<tools::platform::SystemClock>()));
  auto log = std::make_shared<tools::logging::Logger>();
  es::ExportService writers(store, log);
  es::DataExporter data(writers, store, client, log);
  auto uc = ::tools::user_context::UserContext::New(::tools::platform::Ctx());
  auto run = [&](std::size_t rows) {
    manager.rows = rows;
    std::uint64_t size = 0;
    const auto peak = peak_rss([&] {
      auto out = data.ExportData(uc, "csv", {});
      if (!out || !out->file) return st.SkipWithError(out ? "no file" : out.error().what().c_str());
      size = std::filesystem::file_size(out->file->path());
      (void)out->file->Close();
    });
    return std::make_pair(peak, size);
  };
  for (auto _ : st) {
    // The small export must run first: an allocator may keep freed pages, and a large run before
    // it could raise the small run's peak and hide the growth.
    const auto [small, small_size] = run(10'000);
    const auto t0 = std::chrono::steady_clock::now();
    const auto [large, large_size] = run(n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.counters["rss_peak_10k_mib"] = static_cast<double>(small) / (1 << 20);
    st.counters["rss_peak_large_mib"] = static_cast<double>(large) / (1 << 20);
    // Converted before subtracting, because the unsigned difference would wrap to a huge number if
    // the large run peaked lower than the small one.
    st.counters["rss_added_mib"] = (static_cast<double>(large) - static_cast<double>(small)) / (1 << 20);
    st.counters["large_csv_mib"] = static_cast<double>(large_size) / (1 << 20);
    st.counters["large_rows_per_s"] = static_cast<double>(n) / s;
    (void)small_size;
  }
}

BENCHMARK(BM_ExportCSV)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ExportExcel)->Iterations(1)->Unit(benchmark::kSecond);
// Measured in wall time, since much of the work happens on the server's side rather than on the
// benchmark's own thread.
BENCHMARK(BM_ExportDataResidentMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
