// A local dataset created from a 1,000,000-row, 10-column PostgreSQL table through POST /api/v1/dataset-local
// of the running manager (postgres-source plug-in, SQLite cache store), timed from the request until the
// browser WebSocket reports state 1, next to libpq's COPY ... TO STDOUT of the same table written into the
// same SQLite cache file with one prepared insert in one transaction, in the same run.
//
//   CopyIntoSqlite  the reference: COPY text rows into a collection as the engine makes it (random id key)
//   DatasetLocal    the whole road: route, use case, load start, plug-in, push, cache inserts, state 1
//
// Printed after the runs: dataset_local / copy_into_sqlite rows per second (target >= 0.5) and the manager's
// peak resident memory. KV_DATASET_LOCAL_BENCH_ROWS changes the row count.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Without the variable it is 1,000,000 rows. Text that is not a number reads as 0 and is raised to
// 1, so the table has at least one row.
int rows_wanted() {
  if (const char* v = std::getenv("KV_DATASET_LOCAL_BENCH_ROWS")) return std::max(1, std::atoi(v));
  return 1'000'000;
}

// Ten columns: three integers, three doubles, three texts, one time; their base types (1 number, 0 text,
// 2 date-time) as the dataset's columns have them.
constexpr const char* kSelect = "SELECT i1, i2, i3, d1, d2, d3, t1, t2, t3, ts FROM wide";
// Kept in the order of kSelect and of the names in create_body(), because the position alone links
// them: entry 9, the time, describes ts and is stored in col_10.
constexpr std::array<int, 10> kTypes = {1, 1, 1, 1, 1, 1, 0, 0, 0, 2};

// Reads the high-water mark of resident memory from Linux's /proc. The label is six characters
// long, and stol skips the blanks after it and stops before the unit. The result is 0 if the
// process or the line is not there.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The environment both benchmarks share. Members are destroyed in reverse order, so the client and
// the manager process go before the databases and the directory they use; keep manager declared
// after those. A setup step that fails throws.
struct World {
  ::tools::testing::PgDatabase meta, src;
  ::tools::testing::RedisDb general, tokens;
  ::tools::testing::TempDir dir;
  int port = ::tools::testing::free_port();
  int rows = rows_wanted();
  std::unique_ptr<manager::cmd::testing::ManagerProcess> manager;
  std::unique_ptr<::tools::http_client::Client> client;
  std::string base, token, cache;
  std::uint64_t datasource = 0;
  int loads = 0;

  World() {
    const fs::path d = dir.path();
    // The plug-in binary has to lie in the plugins directory before the manager starts.
    fs::create_directories(d / "plugins");
    fs::copy_file(manager::cmd::testing::manager_binary().parent_path() / "postgres-source",
                  d / "plugins" / "postgres-source");
    cache = (d / "cache.db").string();
    auto c = src.connect();
    const auto ctx = ::tools::testing::test_ctx();
    auto made = c->exec(ctx,
                        "CREATE TABLE wide (i1 bigint, i2 bigint, i3 bigint, d1 double precision, d2 double precision,"
                        " d3 double precision, t1 text, t2 text, t3 text, ts timestamptz)");
    if (!made) throw std::runtime_error(made.error().what());
    // Values are computed from the row number, so runs with the same row count have the same data.
    // Row 1000 has i1 1000, i2 0, i3 -1000, d1 500, d3 37.5 (1000 % 97 = 30, times 1.25), t3
    // 'region 0' and a time of 00:16:40.
    auto filled = c->exec(ctx, fmt::format("INSERT INTO wide SELECT g, g % 1000, -g, g * 0.5, g / 3.0, g % 97 * 1.25,"
                                           " 'name ' || g, md5(g::text), 'region ' || (g % 50),"
                                           " timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second'"
                                           " FROM generate_series(1, {}) g",
                                           rows));
    if (!filled) throw std::runtime_error(filled.error().what());

    // The cache path given here is also the one BM_CopyIntoSqlite opens, which puts both sides of
    // the comparison into one file.
    auto env = manager::cmd::testing::run_env(
        d, meta.dsn(), port,
        {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
         {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())},
         {"KESTROVANE_CORE_DATASOURCE_FIELD_KEY", "00112233445566778899aabbccddeeff0011223344556677"},
         {"KESTROVANE_CORE_CACHE_TYPE", "sqlite"},
         {"KESTROVANE_CORE_CACHE_DSN", cache}});
    manager = std::make_unique<manager::cmd::testing::ManagerProcess>(
        d, std::vector<std::string>{"--config", (d / "none.json").string(), "run", "--migrate"}, env);
    ::tools::http_client::ClientSettings cs;
    // Bounds single requests. The load itself is awaited over the WebSocket, with a deadline of
    // its own.
    cs.timeout = 60s;
    client = std::make_unique<::tools::http_client::Client>(cs);
    base = "http://127.0.0.1:" + std::to_string(port);
    if (!manager->wait_ready(port)) throw std::runtime_error("the manager did not start: " + manager->err());
    // token is still empty at this point, so post() sends the login without an Authorization
    // header; requests after the next line carry it.
    auto login = post("/api/v1/auth/api/login", {{"username", "admin"}, {"password", "pxt580"}});
    token = login["access_token"];
    auto ds = post("/api/v1/data-source",
                   {{"name", "bench source"},
                    {"plugin_name", "postgres-source"},
                    {"fields", json::array({{{"name", "host"}, {"value", "127.0.0.1"}},
                                            {{"name", "port"}, {"value", std::to_string(::tools::testing::pg_port())}},
                                            {{"name", "database"}, {"value", src.name()}},
                                            {{"name", "login"}, {"value", "postgres"}},
                                            {{"name", "password"}, {"value", "postgres"}}})}});
    datasource = ds["id"];
  }

  // Throws on a transport error or a status other than 200, with the manager's error output in the
  // text, since that is where the cause of a failed load is likely to show.
  json post(const std::string& path, const json& body) {
    ::tools::http::message::Headers hs;
    if (!token.empty()) hs.add("Authorization", "Bearer " + token);
    auto r = client->send_json(::tools::platform::Ctx(), "POST", base + path, body, hs);
    if (!r || r->status != 200) {
      throw std::runtime_error(path + " failed: " + (r ? r->body : r.error().what()) + "\n" + manager->err());
    }
    return json::parse(r->body);
  }

  // The counter gives each dataset its own name: "wide 1", "wide 2" and so on. Column i is stored
  // at path col_(i+1), the same naming the reference collection uses.
  json create_body() {
    json columns = json::array();
    const std::array<const char*, 10> names = {"i1", "i2", "i3", "d1", "d2", "d3", "t1", "t2", "t3", "ts"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      columns.push_back({{"name", names[i]},
                         {"field_type", ""},
                         {"base_type", kTypes[i]},
                         {"source_path", names[i]},
                         {"path", "col_" + std::to_string(i + 1)}});
    }
    return {{"name", "wide " + std::to_string(++loads)},
            {"datasource_id", datasource},
            {"plugin_name", "postgres-source"},
            {"fields", json::array({{{"name", "sql"}, {"value", kSelect}}})},
            {"columns", columns}};
  }
};

// Built on the first call and kept until the program exits. Both benchmarks call it ahead of their
// timing loop, so filling the table and starting the manager is not timed.
World& world() {
  static World w;
  return w;
}

// The reference stores what the load stores: the collection as the cache engine creates it (a random
// version-4 id per row as its key, col_1..col_10 of the dataset's column types) in the same cache file, on
// the store's connection settings, the values bound as COPY gives them. Drawing the ids is timed.
void BM_CopyIntoSqlite(benchmark::State& state) {
  auto& w = world();
  std::vector<::cache_connector::common::Column> columns;
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    columns.push_back({"col_" + std::to_string(i + 1), static_cast<::cache_connector::common::ColumnType>(kTypes[i])});
  }
  PGconn* pg = PQconnectdb(w.src.dsn().c_str());
  sqlite3* db = nullptr;
  static int round = 0;  // one table per run, repetitions included
  for (auto _ : state) {
    const std::string table = "reference_" + std::to_string(++round);
    state.PauseTiming();
    // Creating the collection is not part of the measured work, so it happens while the clock is
    // paused. The engine is disconnected again before the rows are written over a plain SQLite
    // connection.
    auto engine = ::cache_connector::CreateEngine("sqlite", w.cache, nullptr);
    if (!engine || !(*engine)->CreateCollection(::tools::testing::test_ctx(), table, columns)) {
      state.SkipWithError("the reference collection was not created");
      break;
    }
    (*engine)->Disconnect();
    if (db == nullptr && (sqlite3_open(w.cache.c_str(), &db) != SQLITE_OK ||
                          sqlite3_exec(db, ::cache_connector::drivers::driver_sqlite::ConnectionPragmas().c_str(),
                                       nullptr, nullptr, nullptr) != SQLITE_OK)) {
      state.SkipWithError("the cache file did not open");
      break;
    }
    state.ResumeTiming();
    // Eleven placeholders: the id, then the ten columns. A change to kTypes has to change this
    // list and the loop limit below.
    std::string sql = "INSERT INTO " + table + " (id";
    for (const auto& col : columns) sql += ", " + col.Name;
    sql += ") VALUES (?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr);
    // One transaction around the inserts; without it SQLite would commit each row by itself, and
    // the reference would be far slower.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // COPY's text format gives one line per row, with tabs between fields and \N for null.
    PGresult* r = PQexec(pg, (std::string("COPY (") + kSelect + ") TO STDOUT").c_str());
    if (PQresultStatus(r) != PGRES_COPY_OUT) {
      state.SkipWithError(PQerrorMessage(pg));
      break;
    }
    PQclear(r);
    char* buf = nullptr;
    std::int64_t n = 0;
    int len = 0;
    bool ok = true;
    std::vector<std::string> ids;
    // Blocks until the next row is there and returns its length. The end of the data and an error
    // both give a negative value and leave the loop; a copy cut short shows in the row count
    // checked below.
    while ((len = PQgetCopyData(pg, &buf, 0)) > 0) {
      std::string_view line(buf, static_cast<std::size_t>(len));
      // The newline belongs to the line and would otherwise become part of the last field.
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Ids are drawn 1000 at a time and taken from the back, so a million rows need a thousand
      // draws.
      if (ids.empty()) ids = ::cache_connector::sql_helpers::NewRowIds(1000);
      // SQLITE_TRANSIENT makes SQLite copy the text at once. That is needed because the id is
      // popped on the next line and the row buffer is freed before the next row.
      sqlite3_bind_text(ins, 1, ids.back().data(), static_cast<int>(ids.back().size()), SQLITE_TRANSIENT);
      ids.pop_back();
      int col = 2;
      std::size_t start = 0;
      // Parameter 1 is the id, so fields go to 2 through 11. For a line starting "1<tab>1<tab>-1"
      // the first tab is at 1, giving field "1" and start 2; the next is at 3, giving "1" and
      // start 4. The last field has no tab and ends the loop.
      while (col <= 11) {
        const auto tab = line.find('\t', start);
        const auto field = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        // Fields are bound without undoing COPY's backslash escapes, which fits this table: its
        // texts are made of plain letters, digits and spaces.
        if (field == "\\N") {
          sqlite3_bind_null(ins, col);
        } else {
          sqlite3_bind_text(ins, col, field.data(), static_cast<int>(field.size()), SQLITE_TRANSIENT);
        }
        ++col;
        if (tab == std::string_view::npos) break;
        start = tab + 1;
      }
      // The step stands left of && so that it still runs after an earlier failure; ok then stays
      // false to the end.
      ok = sqlite3_step(ins) == SQLITE_DONE && ok;
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(ins);
      PQfreemem(buf);
      ++n;
    }
    while ((r = PQgetResult(pg))) PQclear(r);
    sqlite3_finalize(ins);
    ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    if (n != w.rows) state.SkipWithError("COPY gave another row count");
  }
  // Both close calls accept a null handle, which db still is if the loop ended before the file was
  // opened.
  sqlite3_close(db);
  PQfinish(pg);
  state.SetItemsProcessed(state.iterations() * w.rows);
}

void BM_DatasetLocal(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // The socket is opened before the dataset is requested; a fast load could otherwise report its
    // state before anyone listens.
    auto browser = ::tools::websocket::client::Dial("ws://127.0.0.1:" + std::to_string(w.port) + "/api/v1/ws",
                                                    {{"Authorization", "Bearer " + w.token}});
    if (!browser) {
      state.SkipWithError("the browser WebSocket did not open");
      break;
    }
    const auto made = w.post("/api/v1/dataset-local", w.create_body());
    const std::uint64_t id = made["id"];
    bool loaded = false;
    const auto end = std::chrono::steady_clock::now() + 30min;
    while (!loaded && std::chrono::steady_clock::now() < end) {
      (*browser)->set_read_deadline(end);
      // A closed socket and a passed deadline both end the wait here, with loaded still false.
      auto m = (*browser)->read();
      if (!m) break;
      auto j = json::parse(m->data, nullptr, false);
      // Messages of another code or for another dataset are skipped. For this one, state 1 ends
      // the wait as a success, state 2 ends it as a failure, and other states keep it waiting.
      if (j["code"] == 1 && j["payload"]["id"] == id) {
        if (j["payload"]["state"] == 2) break;
        loaded = j["payload"]["state"] == 1;
      }
    }
    (void)(*browser)->close(1000, "");
    if (!loaded) {
      state.SkipWithError("the load did not end in state 1");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * w.rows);
  // A high-water mark does not fall, so a later repetition reports the peak of the manager's whole
  // life so far, not of its own load.
  state.counters["manager_peak_MiB"] = static_cast<double>(peak_kib(w.manager->pid())) / 1024.0;
}

}  // namespace

// One iteration per repetition makes a run one full copy, and three repetitions give a median.
// Real time is used because much of the work happens in other processes, whose CPU time this one
// does not see.
BENCHMARK(BM_CopyIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_DatasetLocal)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  // The medians are divided when both benchmarks produced one; otherwise the reporter's own ratio
  // is printed, for instance when a filter left one of them out.
  const double ratio = rates.median("BM_DatasetLocal") > 0 && rates.median("BM_CopyIntoSqlite") > 0
                           ? rates.median("BM_DatasetLocal") / rates.median("BM_CopyIntoSqlite")
                           : rates.ratio("BM_DatasetLocal", "BM_CopyIntoSqlite");
  std::printf("rows: %d\ndataset_local / copy_into_sqlite (rows/s, medians): %.3f (target >= 0.5)\n", world().rows,
              ratio);
  // Read while the manager still runs: world() is a function-local static, destroyed after main
  // returns.
  std::printf("manager peak RSS: %.1f MiB\n", static_cast<double>(peak_kib(world().manager->pid())) / 1024.0);
  benchmark::Shutdown();
  return 0;
}
