// Rows per second written into a collection by InsertMany in 1,000-row chunks (as the push receiver sends
// them), 10 mixed columns, next to a reference measured in the same run:
//  - SQLite: a prepared multi-row INSERT of the same rows, ids included, in one transaction;
//  - PostgreSQL (the project's server): libpq COPY FROM STDIN of the same rows.
//
//   build/bench/cache_connector_bench [--benchmark_filter=...]   (ROWS=1000000 by default)
//
// BM_EngineInsertMany reports ratio_to_prepared, BM_PgEngineInsertMany ratio_to_copy.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/testing/databases.hpp"

using namespace cache_connector;
using common::ColumnType;
using common::RowMap;
using common::Value;

namespace {

std::size_t total_rows() {
  const char* e = std::getenv("ROWS");
  return e ? std::strtoull(e, nullptr, 10) : 1000000;
}
constexpr std::size_t kChunk = 1000;

const std::vector<common::Column>& columns() {
  static const std::vector<common::Column> cols{
      {"col_0", ColumnType::Number}, {"col_1", ColumnType::Text},     {"col_2", ColumnType::Number},
      {"col_3", ColumnType::DateTime}, {"col_4", ColumnType::Boolean}, {"col_5", ColumnType::Text},
      {"col_6", ColumnType::Number}, {"col_7", ColumnType::Text},     {"col_8", ColumnType::DateTime},
      {"col_9", ColumnType::Number}};
  return cols;
}

RowMap row(std::size_t i) {
  return {{"col_0", Value{double(i)}},
          {"col_1", Value{fmt::format("name {}", i)}},
          {"col_2", Value{std::int64_t(i % 977)}},
          {"col_3", Value{"2024-03-01 12:00:00"}},
          {"col_4", Value{i % 2 == 0}},
          {"col_5", Value{"a somewhat longer text value"}},
          {"col_6", Value{i * 0.25}},
          {"col_7", Value{fmt::format("k{}", i % 100)}},
          {"col_8", Value{"2023-12-31 23:59:59"}},
          {"col_9", Value{-double(i)}}};
}

std::filesystem::path fresh_file(const char* name) {
  auto p = std::filesystem::temp_directory_path() / fmt::format("kv_bench_{}_{}.db", name, ::getpid());
  std::filesystem::remove(p);
  std::filesystem::remove(p.string() + "-wal");
  std::filesystem::remove(p.string() + "-shm");
  return p;
}

double g_prepared_rate = 0;

void BM_PreparedInsert(benchmark::State& state) {
  const std::size_t n = total_rows();
  for (auto _ : state) {
    state.PauseTiming();
    auto path = fresh_file("prepared");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    std::string create = "create table collection_1 (id BLOB PRIMARY KEY";
    for (const auto& c : columns()) create += fmt::format(", {} {}", c.Name, c.Type == ColumnType::Text ? "TEXT" : "REAL");
    sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
    std::string sql = "INSERT INTO collection_1 (id";
    for (const auto& c : columns()) sql += "," + c.Name;
    sql += ") VALUES ";
    for (std::size_t r = 0; r < kChunk; ++r) sql += r ? ",(?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t at = 0; at < n; at += kChunk) {
      int k = 1;
      for (std::size_t r = at; r < at + kChunk; ++r) {
        const auto id = sql_helpers::NewRowId();
        sqlite3_bind_text(st, k++, id.c_str(), -1, SQLITE_TRANSIENT);
        for (const auto& [name, v] : row(r)) {
          switch (v.kind()) {
            case Value::Kind::Float: sqlite3_bind_double(st, k++, v.get<double>()); break;
            case Value::Kind::Int: sqlite3_bind_int64(st, k++, v.get<std::int64_t>()); break;
            case Value::Kind::Bool: sqlite3_bind_int(st, k++, v.get<bool>()); break;
            default: {
              const auto t = v.text();
              sqlite3_bind_text(st, k++, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            }
          }
        }
      }
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_EngineInsertMany(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto path = fresh_file("engine");
    auto engine = CreateEngine("sqlite", path.string(), nullptr);
    if (!engine || !(*engine)->CreateCollection("collection_1", columns())) {
      state.SkipWithError("engine not opened");
      return;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += kChunk) {
      std::vector<RowMap> rows;
      rows.reserve(kChunk);
      for (std::size_t r = at; r < at + kChunk; ++r) rows.push_back(row(r));
      if (auto st = (*engine)->InsertMany("collection_1", rows); !st) {
        state.SkipWithError(st.error().what().c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    (*engine)->Disconnect();
    engine->reset();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  const double rate = double(state.iterations() * n) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["rows_per_s"] = rate;
  if (g_prepared_rate > 0) state.counters["ratio_to_prepared"] = rate / g_prepared_rate;
}

// The reference's rate, kept for the ratio (the reference runs first).
void BM_PreparedInsertRate(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  BM_PreparedInsert(state);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_prepared_rate = double(state.iterations() * total_rows()) / s;
}

double g_copy_rate = 0;

std::string pg_create() {
  std::string create = "create table collection_1 (id UUID";
  for (const auto& c : columns())
    create += fmt::format(", {} {}", c.Name,
                          c.Type == ColumnType::Text ? "TEXT" : c.Type == ColumnType::DateTime ? "TIMESTAMP"
                                                              : c.Type == ColumnType::Boolean ? "BOOLEAN" : "FLOAT8");
  return create + ")";
}

void BM_PgCopy(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    tools::testing::PgDatabase db;
    auto conn = db.connect();
    (void)conn->exec_script(pg_create());
    std::vector<std::string> cols{"id"};
    for (const auto& c : columns()) cols.push_back(c.Name);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += kChunk) {
      std::vector<std::vector<tools::db::Value>> rows;
      rows.reserve(kChunk);
      for (std::size_t r = at; r < at + kChunk; ++r) {
        std::vector<tools::db::Value> vals{sql_helpers::NewRowId()};
        for (const auto& [name, v] : row(r)) vals.push_back(sql_helpers::ToDbValue(v));
        rows.push_back(std::move(vals));
      }
      if (auto k = conn->copy_from("collection_1", cols, rows); !k) {
        state.SkipWithError(k.error().what().c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_copy_rate = double(state.iterations() * n) / seconds;
  state.counters["rows_per_s"] = g_copy_rate;
}

void BM_PgEngineInsertMany(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    tools::testing::PgDatabase db;
    auto engine = CreateEngine("postgres", db.url(), nullptr);
    if (!engine || !(*engine)->CreateCollection("collection_1", columns())) {
      state.SkipWithError("engine not opened");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += kChunk) {
      std::vector<RowMap> rows;
      rows.reserve(kChunk);
      for (std::size_t r = at; r < at + kChunk; ++r) rows.push_back(row(r));
      if (auto st = (*engine)->InsertMany("collection_1", rows); !st) {
        state.SkipWithError(st.error().what().c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (*engine)->Disconnect();
  }
  const double rate = double(state.iterations() * n) / seconds;
  state.counters["rows_per_s"] = rate;
  if (g_copy_rate > 0) state.counters["ratio_to_copy"] = rate / g_copy_rate;
}

}  // namespace

BENCHMARK(BM_PgCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgEngineInsertMany)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreparedInsertRate)->Name("BM_PreparedInsert")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineInsertMany)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
