// A column's conversion from text to number through PUT /api/v1/dataset/:id/column/:column_id of the running
// manager (SQLite cache store), from the request to the dataset's state 1, next to one
// UPDATE t SET new = CAST(old AS REAL) on a copy of the same table in the same SQLite file, in the same run.
// PostgreSQL is reported beside: the route on a manager over a PostgreSQL cache next to the same UPDATE there.
//
//   Route/<rows>        the edit with need_convert, timed until the state is 1 again
//   SqliteUpdate/<rows> ALTER TABLE ... ADD COLUMN, then the one UPDATE (the reference)
//
// Counters: rows_per_s; ratio_to_update = the route's rate over the reference's (targets at 1,000,000 rows:
// PostgreSQL >= 0.3, SQLite >= 0.5);
// rss_growth_mb = the manager's resident memory at its highest during the conversion over what it was
// before (pages of 1000 rows: about the same for 100,000 and 1,000,000 rows).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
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

// One manager over one cache store, with a fresh dataset of n text rows per conversion.
struct World {
  explicit World(std::string type) : type(std::move(type)) {
    const fs::path d = dir.path();
    cache_dsn = this->type == "sqlite" ? (d / "cache.db").string() : cache_db.url();
    auto env = manager::cmd::testing::run_env(d, db.dsn(), port,
                                              {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                                               {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())},
                                               {"KESTROVANE_CORE_CACHE_TYPE", this->type},
                                               {"KESTROVANE_CORE_CACHE_DSN", cache_dsn}});
    // The SQLite file exists before the start.
    if (this->type == "sqlite") engine();
    manager = std::make_unique<manager::cmd::testing::ManagerProcess>(
        d, std::vector<std::string>{"--config", (d / "none.json").string(), "run", "--migrate"}, env);
    ::tools::http_client::ClientSettings cs;
    cs.timeout = 60s;
    client = std::make_unique<::tools::http_client::Client>(cs);
    base = "http://127.0.0.1:" + std::to_string(port);
    if (!manager->wait_ready(port)) throw std::runtime_error("the manager did not start: " + manager->err());
    auto login = client->send_json(::tools::platform::Ctx(), "POST", base + "/api/v1/auth/api/login",
                                   {{"username", "admin"}, {"password", "pxt580"}});
    if (!login || login->status != 200) throw std::runtime_error("log-in failed");
    token = json::parse(login->body)["access_token"];
    conn = db.connect();
  }

  std::unique_ptr<::cache_connector::drivers::EngineHandlersInterface> engine() {
    auto e = ::cache_connector::CreateEngine(type, cache_dsn, nullptr);
    if (!e) throw std::runtime_error(e.error().what());
    return std::move(*e);
  }

  // A table of n rows whose col_1 holds numbers as texts.
  void fill(const std::string& table, int n) {
    auto e = engine();
    const auto ctx = ::tools::testing::test_ctx();
    if (auto st = e->CreateCollection(ctx, table, {{"col_1", cc::ColumnType::Text}}); !st)
      throw std::runtime_error(st.error().what());
    std::vector<cc::RowMap> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back({{"col_1", fmt::format("{}.25", i)}});
      if (rows.size() == 10'000 || i + 1 == n) {
        if (auto st = e->InsertMany(ctx, table, rows); !st) throw std::runtime_error(st.error().what());
        rows.clear();
      }
    }
    e->Disconnect();
  }

  std::int64_t q(const std::string& sql, const ::tools::db::Params& p) {
    auto r = conn->query_row(::tools::testing::test_ctx(), sql, p);
    if (!r) throw std::runtime_error(r.error().what());
    return *r->get<std::int64_t>("id");
  }

  // A dataset over the table with its one column; answers {dataset, column}.
  std::pair<std::int64_t, std::int64_t> dataset(const std::string& table) {
    auto local = q("INSERT INTO dataset_local (collection_name) VALUES (?) RETURNING id", {table});
    auto id =
        q("INSERT INTO dataset (name, state, local_id, dataset_type, column_index, create_date, update_date)"
          " VALUES (?, 1, ?, 'local', 2, now(), now()) RETURNING id",
          {table, local});
    auto col =
        q("INSERT INTO \"column\" (name, base_type, path, \"order\") VALUES ('c', 0, 'col_1', 0) RETURNING id", {});
    (void)conn->exec(::tools::testing::test_ctx(),
                     "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {id, col});
    return {id, col};
  }

  int state(std::int64_t id) { return static_cast<int>(q("SELECT state AS id FROM dataset WHERE id = ?", {id})); }

  std::string type;
  ::tools::testing::PgDatabase db, cache_db;
  ::tools::testing::RedisDb general, tokens;
  ::tools::testing::TempDir dir;
  int port = ::tools::testing::free_port();
  std::string cache_dsn, base, token;
  std::unique_ptr<manager::cmd::testing::ManagerProcess> manager;
  std::unique_ptr<::tools::http_client::Client> client;
  std::unique_ptr<::tools::db::postgres::PgConn> conn;
};

World& world(const std::string& type) {
  static std::map<std::string, std::unique_ptr<World>> worlds;
  auto& w = worlds[type];
  if (!w) w = std::make_unique<World>(type);
  return *w;
}

std::map<std::string, double> reference_rate;  // by cache type and rows
int tables = 0;

void BM_Route(benchmark::State& state, const std::string& type) {
  auto& w = world(type);
  const int n = static_cast<int>(state.range(0));
  double seconds = 0;
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string table = fmt::format("c_route_{}", ++tables);
    w.fill(table, n);
    auto [id, col] = w.dataset(table);
    ::tools::http::message::Headers hs;
    hs.add("Authorization", "Bearer " + w.token);
    const auto rss_before = ::tools::proc_stats::ReadResidentBytes(w.manager->pid()).value_or(0);
    std::uint64_t rss_peak = rss_before;
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    auto r = w.client->send_json(::tools::platform::Ctx(), "PUT",
                                 fmt::format("{}/api/v1/dataset/{}/column/{}", w.base, id, col),
                                 {{"name", "c"}, {"conversion", {{"to_type", "float"}, {"need_convert", true}}}}, hs);
    if (!r || r->status != 200) {
      state.SkipWithError("the edit failed");
      return;
    }
    while (w.state(id) == 0) {
      rss_peak = std::max(rss_peak, ::tools::proc_stats::ReadResidentBytes(w.manager->pid()).value_or(0));
      std::this_thread::sleep_for(5ms);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (w.state(id) != 1) {
      state.SkipWithError("the conversion failed");
      return;
    }
    growth = std::max(growth, static_cast<double>(rss_peak - rss_before) / (1 << 20));
  }
  const double rate = static_cast<double>(n) * static_cast<double>(state.iterations()) / seconds;
  state.counters["rows_per_s"] = rate;
  state.counters["rss_growth_mb"] = growth;
  const auto ref = reference_rate.find(fmt::format("{}/{}", type, n));
  if (ref != reference_rate.end()) state.counters["ratio_to_update"] = rate / ref->second;
}

void BM_Update(benchmark::State& state, const std::string& type) {
  auto& w = world(type);
  const int n = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string table = fmt::format("c_ref_{}", ++tables);
    w.fill(table, n);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    if (type == "sqlite") {
      sqlite3* db = nullptr;
      sqlite3_open(w.cache_dsn.c_str(), &db);
      for (const auto& sql : {fmt::format("ALTER TABLE {} ADD COLUMN new REAL", table),
                              fmt::format("UPDATE {} SET new = CAST(col_1 AS REAL)", table)}) {
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
          state.SkipWithError(sqlite3_errmsg(db));
          sqlite3_close(db);
          return;
        }
      }
      sqlite3_close(db);
    } else {
      auto conn = w.cache_db.connect();
      for (const auto& sql : {fmt::format("ALTER TABLE {} ADD COLUMN new double precision", table),
                              fmt::format("UPDATE {} SET new = CAST(col_1 AS double precision)", table)}) {
        if (auto r = conn->exec(::tools::testing::test_ctx(), sql); !r) {
          state.SkipWithError(r.error().what().c_str());
          return;
        }
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  const double rate = static_cast<double>(n) * static_cast<double>(state.iterations()) / seconds;
  reference_rate[fmt::format("{}/{}", type, n)] = rate;
  state.counters["rows_per_s"] = rate;
}

}  // namespace

// Each reference runs before the route it is compared with.
BENCHMARK_CAPTURE(BM_Update, sqlite, std::string("sqlite"))
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Route, sqlite, std::string("sqlite"))
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Update, postgres, std::string("postgres"))
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Route, postgres, std::string("postgres"))
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
