// Rows per second written into a collection by InsertMany in 1,000-row chunks (as the push receiver sends
// them), 10 mixed columns, next to a reference measured in the same run:
//  - SQLite: a prepared multi-row INSERT of the same rows, ids included, in one transaction, on the
//    store's own connection settings, on the table as the engine creates it and in the engine's statement
//    form (OR FAIL). BM_PreparedInsertPerChunk is the same with a commit per chunk. On both sides only the
//    inserts are timed (making the rows and, for the reference, their ids is not); cpu_s is the process's
//    CPU time over the timed part (the engine's includes its checkpointer thread);
//  - PostgreSQL (the project's server): libpq COPY FROM STDIN of the same rows;
//  - MariaDB: the same rows as 1,000-row multi-row INSERTs in one transaction on one connection;
//  - ClickHouse: the same rows as JSONEachRow bodies of 100,000 rows.
// BM_EngineInsertMany reports ratio_to_prepared, BM_PgEngineInsertMany ratio_to_copy, BM_MyEngineInsertMany
// ratio_to_bulk.
//
//   build/bench/cache_connector_bench [--benchmark_filter=...]   (ROWS=1000000 by default)
//   build/bench/cache_connector_bench --benchmark_filter='BM_PreparedInsert|BM_EngineInsertMany'   (SQLite)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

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
  static const std::vector<common::Column> cols{{"col_0", ColumnType::Number},   {"col_1", ColumnType::Text},
                                                {"col_2", ColumnType::Number},   {"col_3", ColumnType::DateTime},
                                                {"col_4", ColumnType::Boolean},  {"col_5", ColumnType::Text},
                                                {"col_6", ColumnType::Number},   {"col_7", ColumnType::Text},
                                                {"col_8", ColumnType::DateTime}, {"col_9", ColumnType::Number}};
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

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The SQLite reference: the engine's own connection settings and table, then prepared 1,000-row INSERTs
// whose values (ids included) were made beforehand. Only binding, stepping and the commits are timed;
// making each chunk's values is not. `per_chunk` commits after every chunk instead of once at the end: the
// least any caller can spend when every chunk must be committed before the call returns.
double prepared_insert(benchmark::State& state, bool per_chunk) {
  const std::size_t n = total_rows();
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    auto path = fresh_file(per_chunk ? "chunked" : "prepared");
    {  // the table exactly as the engine creates it
      auto engine = CreateEngine("sqlite", path.string(), nullptr);
      if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), "collection_1", columns())) {
        state.SkipWithError("engine not opened");
        return 0;
      }
      (*engine)->Disconnect();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, drivers::driver_sqlite::ConnectionPragmas().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("sqlite not opened");
      return 0;
    }
    // The statement form the engine runs: with OR FAIL no statement journal is kept (see InsertMany).
    std::string sql = "INSERT OR FAIL INTO collection_1 (id";
    for (const auto& c : columns()) sql += "," + c.Name;
    sql += ") VALUES ";
    for (std::size_t r = 0; r < kChunk; ++r) sql += r ? ",(?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::vector<common::Value> chunk;
    chunk.reserve(kChunk * 11);
    auto exec = [&](const char* what) {
      if (sqlite3_exec(db, what, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
      state.SkipWithError(sqlite3_errmsg(db));
      return false;
    };
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    if (!per_chunk && !exec("BEGIN")) return 0;
    for (std::size_t at = 0; at < n; at += kChunk) {
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu += cpu_seconds() - c0;
      chunk.clear();
      for (std::size_t r = at; r < at + kChunk; ++r) {
        chunk.emplace_back(sql_helpers::NewRowId());
        for (auto& [name, v] : row(r)) chunk.push_back(std::move(v));
      }
      t0 = std::chrono::steady_clock::now();
      c0 = cpu_seconds();
      if (per_chunk && !exec("BEGIN")) return 0;
      int k = 1;
      for (const auto& v : chunk) {
        switch (v.kind()) {
          case Value::Kind::Float: sqlite3_bind_double(st, k++, v.get<double>()); break;
          case Value::Kind::Int: sqlite3_bind_int64(st, k++, v.get<std::int64_t>()); break;
          case Value::Kind::Bool: sqlite3_bind_int(st, k++, v.get<bool>()); break;
          default: {
            const auto& t = v.get<std::string>();
            sqlite3_bind_text(st, k++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
          }
        }
      }
      if (sqlite3_step(st) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(db));
        return 0;
      }
      sqlite3_reset(st);
      if (per_chunk && !exec("COMMIT")) return 0;
    }
    if (!per_chunk && !exec("COMMIT")) return 0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds() - c0;
    state.SetIterationTime(seconds);
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
  }
  const double rate = double(state.iterations() * n) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["rows_per_s"] = rate;
  state.counters["cpu_s"] = cpu;
  return rate;
}

void BM_PreparedInsert(benchmark::State& state) { g_prepared_rate = prepared_insert(state, false); }

// The same statements with a commit per 1,000-row chunk: SQLite's own cost of committing every chunk, with
// nothing of the engine's (and with SQLite's inline checkpoint, where the engine checkpoints on a thread).
void BM_PreparedInsertPerChunk(benchmark::State& state) {
  const double rate = prepared_insert(state, true);
  if (g_prepared_rate > 0 && rate > 0) state.counters["ratio_to_prepared"] = rate / g_prepared_rate;
}

// The engine: InsertMany of 1,000 RowMaps at a time, as the push receiver calls it; only the calls are
// timed, making each chunk's rows is not.
void BM_EngineInsertMany(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    auto path = fresh_file("engine");
    auto engine = CreateEngine("sqlite", path.string(), nullptr);
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), "collection_1", columns())) {
      state.SkipWithError("engine not opened");
      return;
    }
    std::vector<RowMap> rows;
    rows.reserve(kChunk);
    for (std::size_t at = 0; at < n; at += kChunk) {
      rows.clear();
      for (std::size_t r = at; r < at + kChunk; ++r) rows.push_back(row(r));
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_seconds();
      if (auto st = (*engine)->InsertMany(::tools::testing::test_ctx(), "collection_1", rows); !st) {
        state.SkipWithError(st.error().what().c_str());
        return;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu += cpu_seconds() - c0;
    }
    state.SetIterationTime(seconds);
    (*engine)->Disconnect();
    engine->reset();
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
  }
  const double rate = double(state.iterations() * n) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["rows_per_s"] = rate;
  state.counters["cpu_s"] = cpu;
  if (g_prepared_rate > 0) state.counters["ratio_to_prepared"] = rate / g_prepared_rate;
}

double g_copy_rate = 0;

std::string pg_create() {
  std::string create = "create table collection_1 (id UUID";
  for (const auto& c : columns())
    create += fmt::format(", {} {}", c.Name,
                          c.Type == ColumnType::Text       ? "TEXT"
                          : c.Type == ColumnType::DateTime ? "TIMESTAMP"
                          : c.Type == ColumnType::Boolean  ? "BOOLEAN"
                                                           : "FLOAT8");
  return create + ")";
}

void BM_PgCopy(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    tools::testing::PgDatabase db;
    auto conn = db.connect();
    (void)conn->exec_script(::tools::testing::test_ctx(), pg_create());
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
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), "collection_1", columns())) {
      state.SkipWithError("engine not opened");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += kChunk) {
      std::vector<RowMap> rows;
      rows.reserve(kChunk);
      for (std::size_t r = at; r < at + kChunk; ++r) rows.push_back(row(r));
      if (auto st = (*engine)->InsertMany(::tools::testing::test_ctx(), "collection_1", rows); !st) {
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

// MariaDB: the reference is the same rows as 1,000-row multi-row INSERTs in one transaction on one
// connection (the bulk path open to the store: LOAD DATA LOCAL stays off).
double g_my_rate = 0;

void BM_MyBulkInsert(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    tools::testing::MariaDatabase db;
    auto conn = db.connect();
    std::string create = "create table collection_1 (id varchar(36)";
    for (const auto& c : columns())
      create += fmt::format(", {} {}", c.Name,
                            c.Type == ColumnType::Text       ? "TEXT"
                            : c.Type == ColumnType::DateTime ? "DATETIME"
                                                             : "FLOAT");
    (void)conn->exec_script(::tools::testing::test_ctx(), create + ")");
    std::string sql = "INSERT INTO collection_1 (id";
    for (const auto& c : columns()) sql += "," + c.Name;
    sql += ") VALUES ";
    for (std::size_t r = 0; r < kChunk; ++r) sql += r ? ",(?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?)";
    const auto t0 = std::chrono::steady_clock::now();
    auto st = conn->transaction(::tools::testing::test_ctx(), [&](tools::db::Conn& c) -> tools::platform::Status {
      for (std::size_t at = 0; at < n; at += kChunk) {
        tools::db::Params params;
        for (std::size_t r = at; r < at + kChunk; ++r) {
          params.push_back(sql_helpers::NewRowId());
          for (const auto& [name, v] : row(r)) params.push_back(sql_helpers::ToDbValue(v));
        }
        if (auto k = c.exec(::tools::testing::test_ctx(), sql, params); !k) return tools::platform::fail(k.error());
      }
      return {};
    });
    if (!st) {
      state.SkipWithError(st.error().what().c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_my_rate = double(state.iterations() * n) / seconds;
  state.counters["rows_per_s"] = g_my_rate;
}

void BM_MyEngineInsertMany(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    tools::testing::MariaDatabase db;
    auto engine = CreateEngine("mysql", db.dsn(), nullptr);
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), "collection_1", columns())) {
      state.SkipWithError("engine not opened");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += kChunk) {
      std::vector<RowMap> rows;
      for (std::size_t r = at; r < at + kChunk; ++r) rows.push_back(row(r));
      if (auto st = (*engine)->InsertMany(::tools::testing::test_ctx(), "collection_1", rows); !st) {
        state.SkipWithError(st.error().what().c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (*engine)->Disconnect();
  }
  const double rate = double(state.iterations() * n) / seconds;
  state.counters["rows_per_s"] = rate;
  if (g_my_rate > 0) state.counters["ratio_to_bulk"] = rate / g_my_rate;
}

// ClickHouse: the reference sends the same rows as JSONEachRow bodies of 100,000 rows.
double g_ch_rate = 0;

struct ChDb {
  ChDb() {
    auto a = tools::db::clickhouse::ChClient::open({.url = tools::testing::clickhouse_url()});
    if (a) {
      admin = std::move(*a);
      (void)admin->exec(tools::platform::Ctx(), "CREATE DATABASE " + name);
    }
  }
  ~ChDb() {
    if (admin) (void)admin->exec(tools::platform::Ctx(), "DROP DATABASE IF EXISTS " + name);
  }
  std::string dsn() const {
    return fmt::format("clickhouse://default@127.0.0.1:{}/{}", tools::testing::clickhouse_http_port(), name);
  }
  std::string name = tools::testing::unique_name("kvb");
  std::unique_ptr<tools::db::clickhouse::ChClient> admin;
};

nlohmann::json ch_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float: return v.get<double>();
    case Value::Kind::Int: return v.get<std::int64_t>();
    case Value::Kind::Bool: return v.get<bool>() ? 1 : 0;
    default: return v.text();
  }
}

void BM_ChBulkInsert(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    ChDb db;
    auto engine = CreateEngine("clickhouse", db.dsn(), nullptr);  // creates the table with the engine's types
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), "collection_1", columns())) {
      state.SkipWithError("clickhouse not opened");
      return;
    }
    auto opts = tools::db::clickhouse::ChOptions{.url = tools::testing::clickhouse_url(), .database = db.name};
    auto client = tools::db::clickhouse::ChClient::open(opts);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += 100000) {
      std::vector<nlohmann::json> body;
      for (std::size_t r = at; r < std::min(n, at + 100000); ++r) {
        nlohmann::json o{{"id", sql_helpers::NewRowId()}};
        for (const auto& [name, v] : row(r)) o[name] = ch_json(v);
        body.push_back(std::move(o));
      }
      if (auto st = (*client)->insert_json_rows(tools::platform::Ctx(), "collection_1", body); !st) {
        state.SkipWithError(st.error().what().c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_ch_rate = double(state.iterations() * n) / seconds;
  state.counters["rows_per_s"] = g_ch_rate;
}

void BM_ChEngineInsertMany(benchmark::State& state) {
  const std::size_t n = total_rows();
  double seconds = 0;
  for (auto _ : state) {
    ChDb db;
    auto engine = CreateEngine("clickhouse", db.dsn(), nullptr);
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), "collection_1", columns())) {
      state.SkipWithError("engine not opened");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += kChunk) {
      std::vector<RowMap> rows;
      for (std::size_t r = at; r < at + kChunk; ++r) rows.push_back(row(r));
      if (auto st = (*engine)->InsertMany(::tools::testing::test_ctx(), "collection_1", rows); !st) {
        state.SkipWithError(st.error().what().c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double rate = double(state.iterations() * n) / seconds;
  state.counters["rows_per_s"] = rate;
  if (g_ch_rate > 0) state.counters["ratio_to_bulk"] = rate / g_ch_rate;
}

}  // namespace

BENCHMARK(BM_ChBulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChEngineInsertMany)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MyBulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MyEngineInsertMany)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgEngineInsertMany)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The reference runs first: the engine's ratio is to its rate.
BENCHMARK(BM_PreparedInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PreparedInsertPerChunk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_EngineInsertMany)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_MAIN();
