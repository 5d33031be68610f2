// Rule queries built per second for a typical dashboard query, and the builder's share of the time of the
// whole query (build, render, run and read) on SQLite.
//
//   build/bench/cache_connector_abstract_sql_builder_bench
//
// BM_Build*: one MapperBuild plus render per iteration (items/s = rule queries built per second).
// BM_SqliteQuery: per iteration the same query is built, rendered, run and read on a 50,000-row
// collection; the counters report the builder's share of that time in percent (build_share_pct) beside
// the mean time of each step, measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_builder.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using cache_connector::common::ValueList;

namespace {

// Grouped aggregates over a filter tree, sorted and paged: what a dashboard widget asks for.
RuleGroup dashboard_query() {
  Rule r = table("collection_1");
  r.Group = {"col_1"};
  r.Column = {{"col_1", "", ""}, {"col_2", "s", "SUM"}, {"col_2", "a", "AVG"}, {"col_3", "d", "COUNT_DISTINCT"}};
  r.Filter = {filter("col_4", "DATE_RANGE", ValueList{"2024-01-01", "2024-12-31"}),
              filter("col_1", "IN", ValueList{"g1", "g2", "g3", "g4", "g5", nullptr}),
              group({filter("col_3", "LIKE_I", "x", "or"), filter("col_2", "GT", 10.0)}), filter("col_5", "EQ", true)};
  r.Sort = {{"col_2", -1}};
  r.Limit = 30;
  return {r};
}

void BM_BuildPostgres(benchmark::State& state) {
  const cache_connector::drivers::driver_postgres::PostgresSqlBuilderHolder holder;
  const auto rules = dashboard_query();
  for (auto _ : state) {
    auto q = holder.MapperBuild(Statement(Dialect::postgres()), rules)->render();
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildPostgres);

void BM_BuildSqlite(benchmark::State& state) {
  const cache_connector::drivers::driver_sqlite::SqlLiteSqlBuilderHolder holder;
  const auto rules = dashboard_query();
  for (auto _ : state) {
    auto q = holder.MapperBuild(Statement(Dialect::sqlite()), rules)->render();
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSqlite);

void BM_SqliteQuery(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kv_builder_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto conn = *tools::db::sqlite::SqliteConn::open((dir / "bench.db").string());
  (void)conn->exec_script(
      ::tools::testing::test_ctx(),
      "CREATE TABLE collection_1 (id BLOB PRIMARY KEY, col_1 TEXT, col_2 REAL, col_3 TEXT, col_4 DATETIME, col_5 "
      "INTEGER)");
  std::mt19937 rnd(7);
  (void)conn->transaction(::tools::testing::test_ctx(), [&](tools::db::Conn& c) -> tools::platform::Status {
    for (int i = 0; i < 50000; ++i) {
      auto n = c.exec(::tools::testing::test_ctx(), "INSERT INTO collection_1 VALUES (?, ?, ?, ?, ?, ?)",
                      {fmt::format("id{}", i), fmt::format("g{}", rnd() % 20), double(rnd() % 1000) / 10,
                       fmt::format("v{}", rnd() % 500),
                       fmt::format("2024-{:02d}-{:02d} 10:00:00", 1 + rnd() % 12, 1 + rnd() % 28), int64_t(rnd() % 2)});
      if (!n) return tools::platform::fail(n.error());
    }
    return {};
  });
  const cache_connector::drivers::driver_sqlite::SqlLiteSqlBuilderHolder holder;
  const auto rules = dashboard_query();
  using clock = std::chrono::steady_clock;
  clock::duration build{}, run{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    auto q = holder.MapperBuild(Statement(Dialect::sqlite()), rules)->render();
    tools::db::Params params;
    for (const auto& a : q->args) params.push_back(cache_connector::sql_helpers::ToDbValue(a));
    const auto t1 = clock::now();
    auto rs = conn->query_native(::tools::testing::test_ctx(), q->sql, params);
    if (!rs || rs->rows.empty()) {
      state.SkipWithError(rs ? "the query returned no rows" : rs.error().what().c_str());
      break;
    }
    benchmark::DoNotOptimize(rs);
    const auto t2 = clock::now();
    build += t1 - t0;
    run += t2 - t1;
  }
  const double b = std::chrono::duration<double, std::micro>(build).count();
  const double r = std::chrono::duration<double, std::micro>(run).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["build_us"] = b / n;
  state.counters["run_us"] = r / n;
  state.counters["build_share_pct"] = 100.0 * b / (b + r);
  conn.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqliteQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
