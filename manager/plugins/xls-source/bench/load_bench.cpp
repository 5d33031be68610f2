// Rows per second of an XLSX workbook of 200 MB (10 columns: integers, floats, dates, shared strings) loaded
// the way the manager loads it: the importer, xls-source, the push and the receiver into the SQLite cache.
// Next to it, in the same run, the reference: the same reader code (xls_source::Xlsx) walking the sheet in
// this process and inserting each row with a prepared statement in one transaction into the same collection
// table (as the cache engine creates it) on the store's settings. Reports host/reference as "ratio" (target
// >= 0.6) and the plug-in's peak memory for a 50 MB and the 200 MB workbook (target: within 8 MiB).
//
//   build/bench/xls_source_load_bench   (needs the shared PostgreSQL and Redis; KV_XLSX_BENCH_MB=200 by default)

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zip.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "manager/plugins/xls-source/dates.hpp"
#include "manager/plugins/xls-source/host/load_bench.hpp"
#include "manager/plugins/xls-source/xlsx.hpp"

namespace {

namespace fs = std::filesystem;
namespace mi = manager::internal;

constexpr int kColumns = 10;
constexpr int kStrings = 1000;
// Column kinds: 0 integer, 1 float, 2 date, 3 shared string.
constexpr int kKind[kColumns] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 3};
constexpr int kBase[4] = {1, 1, 2, 0};
const char* const kType[4] = {"int64", "float64", "time.time", "string"};

std::string col_name(int c) {
  std::string s;
  s += static_cast<char>('A' + c);
  return s;
}

// The sheet's XML, made as libzip reads it.
struct SheetSource {
  int64_t rows = 0, next = 0;
  bool head_done = false, tail_done = false;
  std::string buf;
  std::size_t pos = 0;
  zip_error_t error;

  void fill() {
    buf.clear();
    pos = 0;
    if (!head_done) {
      buf = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\">";
      for (int c = 0; c < kColumns; ++c)
        buf += "<c r=\"" + col_name(c) + "1\" t=\"inlineStr\"><is><t>c" + std::to_string(c) + "</t></is></c>";
      buf += "</row>";
      head_done = true;
      return;
    }
    while (next < rows && buf.size() < (256u << 10)) {
      const int64_t i = next++;
      const std::string r = std::to_string(i + 2);
      buf += "<row r=\"" + r + "\">";
      for (int c = 0; c < kColumns; ++c) {
        buf += "<c r=\"" + col_name(c) + r + "\"";
        switch (kKind[c]) {
          case 0: buf += "><v>" + std::to_string(i * (c + 1)) + "</v></c>"; break;
          case 1: buf += "><v>" + std::to_string(i) + "." + std::to_string((i * 37 + c) % 1000) + "</v></c>"; break;
          case 2: buf += " s=\"1\"><v>" + std::to_string(40000 + (i + c) % 7300) + "</v></c>"; break;
          default: buf += " t=\"s\"><v>" + std::to_string((i * 7 + c) % kStrings) + "</v></c>"; break;
        }
      }
      buf += "</row>";
    }
    if (next >= rows && !tail_done && buf.size() < (256u << 10)) {
      buf += "</sheetData></worksheet>";
      tail_done = true;
    }
  }

  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& s = *static_cast<SheetSource*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s.next = 0;
        s.head_done = s.tail_done = false;
        s.buf.clear();
        s.pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (s.pos == s.buf.size()) s.fill();
        const std::size_t n = std::min<std::size_t>(len, s.buf.size() - s.pos);
        std::memcpy(data, s.buf.data() + s.pos, n);
        s.pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&s.error, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: return -1;
    }
  }
};

bool add_text(zip_t* z, const char* name, const std::string& text) {
  zip_source_t* src = zip_source_buffer(z, strdup(text.c_str()), text.size(), 1);
  return src && zip_file_add(z, name, src, ZIP_FL_OVERWRITE) >= 0;
}

// Writes a workbook of `rows` data rows; answers its size in bytes (0 on failure).
uint64_t write_workbook(const std::string& path, int64_t rows) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return 0;
  const std::string ns = "http://schemas.openxmlformats.org/";
  std::string sst = "<sst xmlns=\"" + ns + "spreadsheetml/2006/main\">";
  for (int i = 0; i < kStrings; ++i) sst += "<si><t>string value " + std::to_string(i) + "</t></si>";
  sst += "</sst>";
  bool ok =
      add_text(z, "[Content_Types].xml", "<Types xmlns=\"" + ns + "package/2006/content-types\"/>") &&
      add_text(z, "_rels/.rels",
               "<Relationships><Relationship Id=\"r1\" Type=\"" + ns +
                   "officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>") &&
      add_text(z, "xl/workbook.xml",
               "<workbook xmlns:r=\"r\"><sheets><sheet name=\"s\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>") &&
      add_text(z, "xl/_rels/workbook.xml.rels",
               "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
               "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
               "<Relationship Id=\"rId3\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>") &&
      add_text(z, "xl/styles.xml",
               "<styleSheet><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>") &&
      add_text(z, "xl/sharedStrings.xml", sst);
  SheetSource sheet;
  sheet.rows = rows;
  zip_error_init(&sheet.error);
  zip_source_t* src = zip_source_function(z, &SheetSource::callback, &sheet);
  zip_int64_t idx = src ? zip_file_add(z, "xl/worksheets/sheet1.xml", src, ZIP_FL_OVERWRITE) : -1;
  ok = ok && idx >= 0 && zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) == 0;
  if (zip_close(z) != 0) {
    zip_discard(z);
    return 0;
  }
  return ok ? fs::file_size(path) : 0;
}

// Rows for a workbook of about `mb` megabytes, from the size of a sample.
int64_t rows_for(const std::string& dir, int64_t mb) {
  const int64_t sample = 50'000;
  const uint64_t size = write_workbook(dir + "/sample.xlsx", sample);
  fs::remove(dir + "/sample.xlsx");
  return size == 0 ? 0 : static_cast<int64_t>(static_cast<double>(mb << 20) / static_cast<double>(size) * sample);
}

int64_t bench_mb() {
  const char* v = std::getenv("KV_XLSX_BENCH_MB");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 200;
}

struct Workbook {
  tools::testing::TempDir dir;
  std::string path;
  int64_t rows = 0;
};
// The benchmark's workbooks, made once: the full size and 50 MB.
Workbook& workbook(int64_t mb) {
  static std::map<int64_t, std::unique_ptr<Workbook>> made;
  auto& w = made[mb];
  if (!w) {
    w = std::make_unique<Workbook>();
    w->rows = rows_for(w->dir.path().string(), mb);
    w->path = (w->dir.path() / "book.xlsx").string();
    if (write_workbook(w->path, w->rows) == 0) w->rows = 0;
  }
  return *w;
}

std::vector<cache_connector::common::Column> store_columns() {
  std::vector<cache_connector::common::Column> cols;
  for (int c = 0; c < kColumns; ++c)
    cols.push_back({"col_" + std::to_string(c), static_cast<cache_connector::common::ColumnType>(kBase[kKind[c]])});
  return cols;
}

// The reference: the reader in this process, one prepared insert per row, one transaction.
void BM_ReaderIntoSqlite(benchmark::State& state) {
  auto& w = workbook(bench_mb());
  if (w.rows == 0) return state.SkipWithError("workbook not written");
  tools::testing::TempDir dir;
  xls_source::testing::ReferenceTable ref((dir.path() / "ref.db").string(), store_columns());
  for (auto _ : state) {
    state.PauseTiming();
    if (auto err = ref.create(); !err.empty()) return state.SkipWithError(err.c_str());
    state.ResumeTiming();
    auto opened = source_plugins::OpenInside(w.dir.path().string(), w.path);
    if (!opened) return state.SkipWithError(opened.error().what().c_str());
    auto x = xls_source::Xlsx::Open(std::move(*opened));
    if (!x) return state.SkipWithError(x.error().what().c_str());
    ref.begin();
    sqlite3_stmt* ins = ref.statement();
    auto walked = (*x)->Rows([&](uint32_t number, std::vector<xls_source::Cell>& cells) {
      if (number == 1) return true;
      for (int c = 0; c < kColumns; ++c) sqlite3_bind_null(ins, c + 2);
      for (const auto& cell : cells) {
        auto raw = (*x)->Raw(cell);
        if (!raw || cell.col >= kColumns) continue;
        const int at = static_cast<int>(cell.col) + 2;
        if (kKind[cell.col] == 2) {
          double v = 0;
          std::from_chars(raw->data(), raw->data() + raw->size(), v);
          auto t = xls_source::SerialToInstant(v, (*x)->date1904());
          const std::string text = t ? t->to_string() : *raw;
          sqlite3_bind_text(ins, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_text(ins, at, raw->data(), static_cast<int>(raw->size()), SQLITE_TRANSIENT);
        }
      }
      ref.insert();
      return true;
    });
    if (!ref.commit() || !walked) return state.SkipWithError("reference insert failed");
    if (ref.rows() != w.rows) return state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * w.rows);
}

std::map<std::string, double>& peaks() {
  static std::map<std::string, double> p;
  return p;
}

// The manager's load path; each size in a host (and plug-in process) of its own.
void BM_HostLoadIntoSqlite(benchmark::State& state) {
  const int64_t mb = state.range(0) == 0 ? bench_mb() : state.range(0);
  auto& w = workbook(mb);
  if (w.rows == 0) return state.SkipWithError("workbook not written");
  xls_source::testing::Host h;
  if (!h.ok()) return state.SkipWithError("host not set up");
  const std::string upload = h.uploads() + "/0123456789abcdef";
  fs::copy_file(w.path, upload);  // a link would resolve outside the upload folder
  std::vector<std::tuple<std::string, int, std::string>> cols;
  std::vector<std::string> types;
  for (int c = 0; c < kColumns; ++c) {
    cols.emplace_back("c" + std::to_string(c), kBase[kKind[c]], std::to_string(c));
    types.push_back(kType[kKind[c]]);
  }
  const auto id = h.dataset("xls-source", {{"file", upload}}, cols, types);
  const double peak = xls_source::testing::HostLoad(state, h, id, w.rows, "xls-source");
  if (peak < 0) return;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(w.path)) / 1e6;
  peaks()[std::to_string(mb)] = peak;
}

BENCHMARK(BM_ReaderIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// 0: the full size (KV_XLSX_BENCH_MB); 50: the comparison of peaks.
BENCHMARK(BM_HostLoadIntoSqlite)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  if (double r = rates.ratio("BM_HostLoadIntoSqlite/0", "BM_ReaderIntoSqlite"); r > 0)
    std::printf("host load / reader into SQLite: %.3f (target >= 0.6)\n", r);
  auto& p = peaks();
  const std::string full = std::to_string(bench_mb());
  if (p.count("50") && p.count(full))
    std::printf("plug-in peak %s MB - 50 MB: %.1f MiB (target <= 8)\n", full.c_str(), p[full] - p["50"]);
  benchmark::Shutdown();
  return 0;
}
