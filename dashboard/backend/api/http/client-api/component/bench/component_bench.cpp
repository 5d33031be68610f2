// GET /api/v1/component for a user who sees 5,000 components through one group's rows: a page of 30 through
// the handler, the use case and the repositories on a loopback HTTP server, next to the page, count and
// rights-map statements the answer needs, run through libpq in the same run (target reference/route >= 0.5).
// Needs the loopback PostgreSQL and Redis of scripts/servers.sh.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <map>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "dashboard/backend/api/http/client-api/component/component.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/testing_components.hpp"

namespace {

namespace cut = dashboard::internal::use_cases::component_use_case::testing;
using Clock = std::chrono::steady_clock;

// BM_Route looks for the literal "total":5000 in the body, so this number and that string have to
// change together.
constexpr int kComponents = 5000;
// Mean milliseconds per iteration, keyed by "route" and "libpq". The library may call a benchmark
// function several times while it looks for an iteration count, and each completed call overwrites
// the earlier figure.
std::map<std::string, double> g_ms;

// Seeds the database and serves the real handler. The route lambda captures this, so the object
// must stay where it was built. The server is declared last and is therefore destroyed first,
// while the handler and engine it uses still exist.
struct Setup {
  cut::Components f;
  tools::http::Engine e;
  std::unique_ptr<dashboard::api::http::client_api::component::Handler> handler;
  std::unique_ptr<tools::http::testing::TestServer> server;
  Setup() {
    // Each component gets right 1 for group 3, the group of the simulated user. The create_date
    // values lie one second apart, so the newest-first order has no ties: c1 comes first, c30 ends
    // the first page. ANALYZE refreshes the planner's statistics after the bulk insert.
    f.exec(
        "INSERT INTO component (name, search, path, zip_path, file_name, config, create_date, update_date) "
        "SELECT 'c' || g, 'c' || g, 'component/' || g, 'component/' || g || '.zip', 'c.zip', '{}', "
        "now() - g * interval '1 second', now() FROM generate_series(1, " +
        std::to_string(kComponents) +
        ") g;"
        "INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right) "
        "SELECT 'component', id, 3, 1 FROM component; ANALYZE");
    auto rest = tools::rest_service::NewRestService({});
    handler = dashboard::api::http::client_api::component::NewHandler(rest, f.uc);
    e.GET("/api/v1/component", [this](tools::http::Context& c) {
      // Stands in for the login step. User 7 and group 3 must equal the "7" and "{3}" that
      // BM_Libpq sends, or the two sides would measure different questions.
      c.set("userAccessInfo", cut::user(7, {16}, {3}));
      handler->List(c);
    });
    server = std::make_unique<tools::http::testing::TestServer>(e);
  }
};

Setup& setup() {
  // Built on the first call and shared by both benchmarks, so the rows are inserted once and
  // outside either timed loop.
  static Setup s;
  return s;
}

void BM_Route(benchmark::State& st) {
  auto& s = setup();
  tools::http_client::Client client;
  // Without query parameters the request keeps the RequestList defaults, limit 30 and offset 0,
  // which match the page statement of BM_Libpq.
  const std::string url = s.server->url("/api/v1/component");
  Clock::duration total{};
  int64_t n = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto r = client.get(tools::platform::Ctx(), url);
    total += Clock::now() - t0;
    // Runs after the clock is read, so searching the body is not part of the figure. Returning
    // here also leaves out the division by n and the write to g_ms.
    if (!r || r->status != 200 || r->body.find("\"total\":5000") == std::string::npos) {
      st.SkipWithError("the route did not answer the page");
      return;
    }
    ++n;
  }
  g_ms["route"] = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(n);
}

void BM_Libpq(benchmark::State& st) {
  auto& s = setup();
  PGconn* c = PQconnectdb(s.f.pg.url().c_str());
  // A component is visible through ownership, a right of the user, a right of one of the groups,
  // or the default flag. $1 is the user id and $2 the array of group ids.
  const char* visible =
      "(id IN (SELECT entity_id FROM owners WHERE entity_type = 'component' AND owner_id = $1) OR id IN (SELECT "
      "entity_id FROM users_rights WHERE entity_type = 'component' AND user_id = $1 AND access_right >= 1) OR id IN "
      "(SELECT entity_id FROM groups_rights WHERE entity_type = 'component' AND group_id = ANY($2::bigint[]) AND "
      "access_right >= 1) OR is_default_component = true)";
  const std::string page =
      std::string("SELECT * FROM component WHERE ") + visible + " ORDER BY create_date DESC LIMIT 30 OFFSET 0";
  const std::string count = std::string("SELECT count(*) FROM component WHERE ") + visible;
  // Gives the highest group right for each component on the page, so its first parameter can be
  // built only after the page has been read.
  const char* rights =
      "SELECT entity_id, max(access_right) FROM groups_rights WHERE entity_type = 'component' AND entity_id = "
      "ANY($1::bigint[]) AND group_id = ANY($2::bigint[]) GROUP BY entity_id";
  Clock::duration total{};
  int64_t n = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    const char* p[] = {"7", "{3}"};
    PGresult* rs = PQexecParams(c, page.c_str(), 2, nullptr, p, nullptr, nullptr, 0);
    // Turns column 0 of the page into an array literal such as {12,11,10}, which relies on id
    // being the first column of component. An empty page gives {}, a valid empty array.
    std::string ids = "{";
    for (int i = 0; i < PQntuples(rs); ++i) ids += (i ? "," : "") + std::string(PQgetvalue(rs, i, 0));
    ids += "}";
    PQclear(rs);
    PGresult* cn = PQexecParams(c, count.c_str(), 2, nullptr, p, nullptr, nullptr, 0);
    PQclear(cn);
    const char* q[] = {ids.c_str(), "{3}"};
    PGresult* rm = PQexecParams(c, rights, 2, nullptr, q, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(PQntuples(rm));
    PQclear(rm);
    total += Clock::now() - t0;
    ++n;
  }
  PQfinish(c);
  g_ms["libpq"] = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(n);
}

// Registration order is run order: the statements first, then the route, each for at least two
// seconds.
BENCHMARK(BM_Libpq)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // A filter can leave one benchmark out, and operator[] would then insert a zero, so both keys
  // are checked first. With 4 ms for libpq and 5 ms for the route the ratio is 0.80; at 0.5 the
  // route takes twice as long as its statements.
  if (g_ms.count("route") && g_ms.count("libpq")) {
    std::printf(
        "GET /api/v1/component page of 30 among %d: route %.3f ms, libpq statements %.3f ms, ratio %.2f "
        "(target >= 0.5)\n",
        kComponents, g_ms["route"], g_ms["libpq"], g_ms["libpq"] / g_ms["route"]);
  }
  benchmark::Shutdown();
  return 0;
}
