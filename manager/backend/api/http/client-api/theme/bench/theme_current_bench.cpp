// Anonymous GET /api/v1/themes/current on the running manager (a selected theme with two fonts), driven by
// wrk over one connection; next to it, in the same run, the route's work as two plain statements (the
// selected theme, then its fonts) sent through libpq on one connection. Measured two ways in turns: serial
// (one caller, so each rate is one caller's) and under load (kCallers wrk connections next to kCallers
// libpq connections, each on a thread of its own). (The route itself reads the theme and its fonts with one
// statement.)
//
//   route_rps          requests per second of the route, serial
//   statements_rps     pairs of statements per second straight on the metadata database (the reference)
//   ratio              route_rps / statements_rps (target >= 0.6)
//   loaded_route_rps   the route under kCallers callers
//   loaded_statements_rps   pairs of statements per second over kCallers connections
//   loaded_ratio       loaded_route_rps / loaded_statements_rps (target >= 0.9)
//
// Needs the shared servers (scripts/servers.sh start) and build/bin/manager. KV_BENCH_SECONDS: run length.
#include <libpq-fe.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kCallers = 16;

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

// Pairs of statements per second over the given connections, each driven by a thread of its own for the
// given seconds; negative when a pair fails.
double statements_rate(const std::vector<PGconn*>& conns, int seconds) {
  std::vector<long> done(conns.size(), 0);
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < conns.size(); ++k)
      callers.emplace_back([&, k] {
        while (!failed && std::chrono::steady_clock::now() < until) {
          if (statements(conns[k])) ++done[k];
          else failed = true;
        }
      });
  }
  if (failed) return -1;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long d : done) total += d;
  return static_cast<double>(total) / took;
}

void CurrentThemeVersusItsStatements(benchmark::State& state) {
  const char* secs = std::getenv("KV_BENCH_SECONDS");
  const int seconds = secs && *secs ? std::atoi(secs) : 5;
  manager::cmd::testing::OwnManager own;
  auto& meta = own.meta;
  auto& manager = own.process;
  const int port = own.port;
  if (!manager.wait_ready(port)) return state.SkipWithError("manager did not start");
  std::fprintf(stderr, "manager pid %d\n", static_cast<int>(manager.pid()));  // for a profiler to attach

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

  std::vector<PGconn*> pgs;
  auto finish = [&] {
    for (PGconn* c : pgs) PQfinish(c);
  };
  for (int k = 0; k < kCallers; ++k) {
    pgs.push_back(PQconnectdb(meta.dsn().c_str()));
    if (PQstatus(pgs.back()) != CONNECTION_OK || !statements(pgs.back())) {
      finish();
      return state.SkipWithError("the reference statements fail");
    }
  }
  for (auto _ : state) {
    auto route = ::tools::testing::wrk(url, {.threads = 1, .connections = 1, .seconds = seconds});
    if (!route) {
      state.SkipWithError("wrk failed");
      break;
    }
    const double reference = statements_rate({pgs.front()}, seconds);
    auto loaded = ::tools::testing::wrk(url, {.threads = kCallers, .connections = kCallers, .seconds = seconds});
    if (!loaded) {
      state.SkipWithError("wrk failed under load");
      break;
    }
    const double loaded_reference = statements_rate(pgs, seconds);
    if (reference <= 0 || loaded_reference <= 0) {
      state.SkipWithError("the reference statements fail");
      break;
    }
    state.counters["route_rps"] = route->rps;
    state.counters["statements_rps"] = reference;
    state.counters["ratio"] = route->rps / reference;
    state.counters["loaded_route_rps"] = loaded->rps;
    state.counters["loaded_statements_rps"] = loaded_reference;
    state.counters["loaded_ratio"] = loaded->rps / loaded_reference;
    std::printf("serial: route %.0f req/s, statements %.0f pairs/s, ratio %.3f (target >= 0.6)\n", route->rps,
                reference, route->rps / reference);
    std::printf("%d callers: route %.0f req/s, statements %.0f pairs/s, ratio %.3f (target >= 0.9)\n", kCallers,
                loaded->rps, loaded_reference, loaded->rps / loaded_reference);
  }
  finish();
}

BENCHMARK(CurrentThemeVersusItsStatements)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
