// A six-option dashboard request on a 100,000-row dataset through POST /api/v1/data/dataset of the running
// manager (token, whole chain, SQLite cache store), next to the same statements sent straight to the
// cache file through SQLite's C API, in the same run.
//
//   Route          one request: three table pages, two grouped sums and a count (each option: count + rows);
//                  its first answer is checked to hold what the reference reads
//   SqliteDirect   the same eleven statements on one open SQLite connection (the reference)
//
// Counter of Route: ratio_to_sqlite = its requests per second over the reference's (target >= 0.7).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = ::cache_connector::common;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kRows = 100'000;

// The statements the options amount to, as the engine writes them for SQLite.
const char* kStatements[] = {
    "SELECT count(*) FROM c_rows",
    "SELECT id, col_1, col_2 FROM c_rows LIMIT 100 OFFSET 0",
    "SELECT count(*) FROM c_rows",
    "SELECT id, col_1, col_2 FROM c_rows LIMIT 100 OFFSET 100",
    "SELECT count(*) FROM c_rows",
    "SELECT id, col_1, col_2 FROM c_rows LIMIT 100 OFFSET 200",
    "SELECT count(*) FROM (SELECT col_1 FROM c_rows GROUP BY col_1)",
    "SELECT col_1, SUM(col_2) FROM c_rows GROUP BY col_1",
    "SELECT count(*) FROM (SELECT col_1 FROM c_rows GROUP BY col_1)",
    "SELECT col_1, COUNT(col_2) FROM c_rows GROUP BY col_1",
    "SELECT count(*) FROM c_rows",
};

struct World {
  ::tools::testing::PgDatabase db;
  ::tools::testing::RedisDb general, tokens;
  ::tools::testing::TempDir dir;
  int port = ::tools::testing::free_port();
  std::unique_ptr<manager::cmd::testing::ManagerProcess> manager;
  std::unique_ptr<::tools::http_client::Client> client;
  std::string base, token, cache;
  json request;

  World() {
    const fs::path d = dir.path();
    cache = (d / "cache.db").string();
    auto engine = ::cache_connector::CreateEngine("sqlite", cache, nullptr);
    if (!engine) throw std::runtime_error(engine.error().what());
    const auto ctx = ::tools::testing::test_ctx();
    (void)(*engine)->CreateCollection(ctx, "c_rows",
                                      {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}});
    std::vector<cc::RowMap> rows;
    for (int i = 0; i < kRows; ++i)
      rows.push_back({{"col_1", "region " + std::to_string(i % 50)}, {"col_2", static_cast<double>(i % 1000)}});
    if (auto st = (*engine)->InsertMany(ctx, "c_rows", rows); !st) throw std::runtime_error(st.error().what());
    (*engine)->Disconnect();

    auto env = manager::cmd::testing::run_env(d, db.dsn(), port,
                                              {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                                               {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())},
                                               {"KESTROVANE_CORE_CACHE_TYPE", "sqlite"},
                                               {"KESTROVANE_CORE_CACHE_DSN", cache}});
    manager = std::make_unique<manager::cmd::testing::ManagerProcess>(
        d, std::vector<std::string>{"--config", (d / "none.json").string(), "run", "--migrate"}, env);
    ::tools::http_client::ClientSettings cs;
    cs.timeout = 30s;
    client = std::make_unique<::tools::http_client::Client>(cs);
    base = "http://127.0.0.1:" + std::to_string(port);
    if (!manager->wait_ready(port)) throw std::runtime_error("the manager did not start: " + manager->err());
    auto login = client->send_json(::tools::platform::Ctx(), "POST", base + "/api/v1/auth/api/login",
                                   {{"username", "admin"}, {"password", "pxt580"}});
    if (!login || login->status != 200) throw std::runtime_error("log-in failed");
    token = json::parse(login->body)["access_token"];

    auto conn = db.connect();
    auto q = [&](const std::string& sql, const ::tools::db::Params& p) {
      auto r = conn->query_row(ctx, sql, p);
      if (!r) throw std::runtime_error(r.error().what());
      return *r->get<std::int64_t>("id");
    };
    auto local = q("INSERT INTO dataset_local (collection_name) VALUES ('c_rows') RETURNING id", {});
    auto id =
        q("INSERT INTO dataset (name, state, local_id, dataset_type, create_date, update_date)"
          " VALUES ('bench', 1, ?, 'local', now(), now()) RETURNING id",
          {local});
    std::vector<std::int64_t> cols;
    for (int i : {1, 2}) {
      auto col = q("INSERT INTO \"column\" (name, base_type, path, \"order\") VALUES (?, ?, ?, ?) RETURNING id",
                   {"c" + std::to_string(i), std::int64_t{i - 1}, "col_" + std::to_string(i), std::int64_t{i}});
      (void)conn->exec(ctx, "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {id, col});
      cols.push_back(col);
    }
    auto grouped = [&](const char* fn) {
      return json{{"dataset_id", id},
                  {"method", "aggregate"},
                  {"blocks", json::array({{{"key", "values"},
                                           {"columns", json::array({{{"column_id", cols[0]}, {"agg_fn", "GROUP"}},
                                                                    {{"column_id", cols[1]}, {"agg_fn", fn}}})}}})}};
    };
    // The pages name the method "table": an option without a method gets no default limit and would read
    // every row, which is not what the reference's pages read.
    request = {{"data_options", json::array({{{"dataset_id", id}, {"method", "table"}, {"offset", 0}},
                                             {{"dataset_id", id}, {"method", "table"}, {"offset", 100}},
                                             {{"dataset_id", id}, {"method", "table"}, {"offset", 200}},
                                             grouped("SUM"),
                                             grouped("COUNT"),
                                             {{"dataset_id", id}, {"limit", 0}}})}};
  }
};

World& world() {
  static World w;
  return w;
}

double reference_rps = 0;

void BM_SqliteDirect(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(world().cache.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    for (const char* sql : kStatements) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
}

void BM_Route(benchmark::State& state) {
  auto& w = world();
  ::tools::http::message::Headers hs;
  hs.add("Authorization", "Bearer " + w.token);
  const auto started = std::chrono::steady_clock::now();
  bool checked = false;
  for (auto _ : state) {
    auto r = w.client->send_json(::tools::platform::Ctx(), "POST", w.base + "/api/v1/data/dataset", w.request, hs);
    if (!r || r->status != 207) {
      state.SkipWithError("the data route failed");
      return;
    }
    benchmark::DoNotOptimize(r->body);
    if (!checked) {
      checked = true;
      // The answer is the reference's work: three pages of 100 rows, 50 groups twice, the count.
      auto a = json::parse(r->body, nullptr, false);
      bool same = a.is_object() && a.size() == 6;
      for (const char* k : {"0", "1", "2"}) same = same && a[k]["rows"].size() == 100;
      for (const char* k : {"3", "4"}) same = same && a[k]["rows"].size() == 50;
      if (!same || a["5"]["total"] != kRows) {
        state.SkipWithError("the data route answered other work than the reference's");
        return;
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rps = static_cast<double>(state.iterations()) / secs;
  state.counters["rps"] = rps;
  if (reference_rps > 0) state.counters["ratio_to_sqlite"] = rps / reference_rps;
}

}  // namespace

// The reference first, timed by hand so its rate is known to the route's run.
static void BM_SqliteDirectTimed(benchmark::State& state) {
  const auto started = std::chrono::steady_clock::now();
  BM_SqliteDirect(state);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reference_rps = static_cast<double>(state.iterations()) / secs;
  state.counters["rps"] = reference_rps;
}
BENCHMARK(BM_SqliteDirectTimed)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Route)->Unit(benchmark::kMillisecond)->MinTime(3);

BENCHMARK_MAIN();
