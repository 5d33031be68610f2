#pragma once
// The two sides of the file and web plug-ins' load benchmarks.
//
// The reference: rows inserted by this process into a collection table the cache engine creates, one
// prepared insert per row in one transaction, on the store's own connection settings:
//
//   ReferenceTable ref(file, columns);
//   for (auto _ : state) {
//     state.PauseTiming();
//     if (auto err = ref.create(); !err.empty()) return state.SkipWithError(err.c_str());
//     state.ResumeTiming();
//     ref.begin();
//     ... bind columns 2..N+1 of ref.statement(), then ref.insert() ...
//     if (!ref.commit()) return state.SkipWithError("reference insert failed");
//   }
//
// The manager's side: `HostLoad` runs a dataset's load through the host and reports the plug-in's peak.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/plugins/xls-source/host/testing_host.hpp"

namespace xls_source::testing {

class ReferenceTable {
 public:
  ReferenceTable(std::string file, std::vector<cache_connector::common::Column> columns)
      : file_(std::move(file)), columns_(std::move(columns)) {}
  ~ReferenceTable() {
    sqlite3_finalize(insert_);
    sqlite3_close(lite_);
  }
  ReferenceTable(const ReferenceTable&) = delete;
  ReferenceTable& operator=(const ReferenceTable&) = delete;

  // The next table ("ref_<n>"), created by the cache engine; "" on success, else what failed. Not timed.
  std::string create() {
    table_ = "ref_" + std::to_string(round_++);
    auto engine = cache_connector::CreateEngine("sqlite", file_, nullptr);
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), table_, columns_))
      return "collection not created";
    (*engine)->Disconnect();
    if (!lite_ && (sqlite3_open(file_.c_str(), &lite_) != SQLITE_OK ||
                   sqlite3_exec(lite_, cache_connector::drivers::driver_sqlite::ConnectionPragmas().c_str(), nullptr,
                                nullptr, nullptr) != SQLITE_OK))
      return "sqlite not opened";
    return "";
  }
  // Prepares the insert into the current table and opens the transaction.
  void begin() {
    std::string sql = "INSERT INTO " + table_ + " (id";
    for (const auto& c : columns_) sql += ", " + c.Name;
    sql += ") VALUES (?";
    for (std::size_t i = 0; i < columns_.size(); ++i) sql += ",?";
    sql += ")";
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    ok_ = sqlite3_prepare_v2(lite_, sql.c_str(), -1, &insert_, nullptr) == SQLITE_OK &&
          sqlite3_exec(lite_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    rows_ = 0;
  }
  // The prepared insert: column i of the collection is parameter i + 2 (1 is the row id).
  sqlite3_stmt* statement() const { return insert_; }
  // Binds the next row id and inserts the row bound so far.
  void insert() {
    if (ids_.empty()) ids_ = cache_connector::sql_helpers::NewRowIds(1000);
    sqlite3_bind_text(insert_, 1, ids_.back().data(), static_cast<int>(ids_.back().size()), SQLITE_TRANSIENT);
    ids_.pop_back();
    ok_ = sqlite3_step(insert_) == SQLITE_DONE && ok_;
    sqlite3_reset(insert_);
    ++rows_;
  }
  // Commits; false when any step failed.
  bool commit() {
    ok_ = sqlite3_exec(lite_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok_;
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    return ok_;
  }
  std::int64_t rows() const { return rows_; }

 private:
  std::string file_;
  std::vector<cache_connector::common::Column> columns_;
  sqlite3* lite_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string table_;
  std::vector<std::string> ids_;
  int round_ = 0;
  std::int64_t rows_ = 0;
  bool ok_ = true;
};

// The peak resident size of a process in MiB (VmHWM), 0 when it cannot be read.
inline double peak_mib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::stol(line.substr(6))) / 1024.0;
  return 0;
}

// Loads dataset `id` through the host once per iteration, each load expected to end with `rows` rows; sets
// the items processed and the counter "plugin_peak_MiB" and returns that peak (-1 when a load fell short; the
// benchmark is then skipped with the reason).
inline double HostLoad(benchmark::State& state, Host& h, std::uint64_t id, std::int64_t rows,
                       const std::string& plugin) {
  for (auto _ : state) {
    if (auto st = h.start(id); !st) {
      state.SkipWithError(st.error().what().c_str());
      return -1;
    }
    auto d = h.ended(id, 60'000);
    if (d.State != manager::internal::models::DatasetState::Loaded || d.Metadata.Count != rows) {
      state.SkipWithError(fmt::format("load did not complete with every row: state {}, {} of {} rows, {}",
                                      static_cast<int>(d.State), d.Metadata.Count, rows, d.ErrorMessage)
                              .c_str());
      return -1;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  const double peak = peak_mib(h.plugin_pid(plugin));
  state.counters["plugin_peak_MiB"] = peak;
  return peak;
}

}  // namespace xls_source::testing
