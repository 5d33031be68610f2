// Anonymous GET /api/v1/themes/current on the running manager (a selected theme with two fonts), driven by
// wrk over one connection; next to it, in the same run, the route's work as two plain statements (the
// selected theme, then its fonts) sent through libpq on one connection. Both serial, so each rate is one
// caller's. (The route itself reads the theme and its fonts with one statement.)
//
//   route_rps        requests per second of the route
//   statements_rps   pairs of statements per second straight on the metadata database (the reference)
//   ratio            route_rps / statements_rps (target >= 0.5)
//
// Needs the shared servers (scripts/servers.sh start) and build/bin/manager. KV_BENCH_SECONDS: run length.
#include <libpq-fe.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/wrk.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The selected theme and its fonts as two look-ups.
constexpr const char* kSelected =
    "SELECT id, create_date, update_date, name, description, system_name, owner_id, storage_dir_path, css,"
    " css_file_path, javascript, javascript_file_path, icon_file_path, icon_file_name, logo_file_path,"
    " logo_file_name FROM theme WHERE id = (SELECT theme_id FROM theme_selected LIMIT 1) ORDER BY id LIMIT 1";
constexpr const char* kFonts = "SELECT id, theme_id, file_path, file_name FROM theme_font WHERE theme_id = $1";

// One pair of statements; false when either fails or finds nothing.
bool statements(PGconn* pg) {
  PGresult* theme = PQexecParams(pg, kSelected, 0, nullptr, nullptr, nullptr, nullptr, 0);
  const bool found = PQresultStatus(theme) == PGRES_TUPLES_OK && PQntuples(theme) == 1;
  const std::string id = found ? PQgetvalue(theme, 0, 0) : "";
  PQclear(theme);
  if (!found) return false;
  const char* params[] = {id.c_str()};
  PGresult* fonts = PQexecParams(pg, kFonts, 1, nullptr, params, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(fonts) == PGRES_TUPLES_OK && PQntuples(fonts) == 2;
  PQclear(fonts);
  return ok;
}

void CurrentThemeVersusItsStatements(benchmark::State& state) {
  const char* secs = std::getenv("KV_BENCH_SECONDS");
  const int seconds = secs && *secs ? std::atoi(secs) : 5;
  manager::cmd::testing::OwnManager own;
  auto& meta = own.meta;
  auto& manager = own.process;
  const int port = own.port;
  if (!manager.wait_ready(port)) return state.SkipWithError("manager did not start");

  // A selected theme with two fonts, as the theme routes leave it.
  auto conn = meta.connect();
  auto seeded = conn->exec_script(
      ::tools::testing::test_ctx(),
      "INSERT INTO theme (create_date, update_date, name, description, system_name, storage_dir_path, css,"
      " css_file_path, javascript, javascript_file_path, icon_file_path, icon_file_name, logo_file_path,"
      " logo_file_name) VALUES (now(), now(), 'bench', 'a theme', 'bench', 'themes/bench', 'body { color: #123; }',"
      " 'themes/bench/main.css', '', '', 'themes/bench/icon.png', 'icon.png', 'themes/bench/logo.svg', 'logo.svg');"
      "INSERT INTO theme_font (theme_id, file_path, file_name) SELECT id, 'themes/bench/a.woff2', 'a.woff2' FROM theme;"
      "INSERT INTO theme_font (theme_id, file_path, file_name) SELECT id, 'themes/bench/b.woff2', 'b.woff2' FROM theme;"
      "INSERT INTO theme_selected (theme_id) SELECT id FROM theme; ANALYZE;");
  if (!seeded) return state.SkipWithError(seeded.error().what().c_str());

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/themes/current";
  ::tools::http_client::ClientSettings cs;
  cs.timeout = 10s;
  ::tools::http_client::Client client(cs);
  auto probe = client.send(::tools::platform::Ctx(), "GET", url, "", "", {});
  if (!probe || probe->status != 200) return state.SkipWithError("the route does not answer 200");
  auto body = nlohmann::json::parse(probe->body, nullptr, false);
  if (body.dump().find("b.woff2") == std::string::npos) return state.SkipWithError("the route misses the fonts");

  PGconn* pg = PQconnectdb(meta.dsn().c_str());
  if (PQstatus(pg) != CONNECTION_OK || !statements(pg)) {
    PQfinish(pg);
    return state.SkipWithError("the reference statements fail");
  }
  for (auto _ : state) {
    auto route = ::tools::testing::wrk(url, {.threads = 1, .connections = 1, .seconds = seconds});
    if (!route) {
      state.SkipWithError("wrk failed");
      break;
    }
    long done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until)
      if (statements(pg)) ++done;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double reference = static_cast<double>(done) / took;
    state.counters["route_rps"] = route->rps;
    state.counters["statements_rps"] = reference;
    state.counters["ratio"] = route->rps / reference;
    std::printf("route %.0f req/s, statements %.0f pairs/s, ratio %.3f (target >= 0.5)\n", route->rps, reference,
                route->rps / reference);
  }
  PQfinish(pg);
}

BENCHMARK(CurrentThemeVersusItsStatements)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
