// GET /api/v1/data-source (a page of 30 of 5,000 sources) on the running manager, for a caller who reads
// them through user rows and group rows, driven by wrk; next to it, in the same run, the route's own
// statements (the narrowed count and page of view_datasource, the owners, the caller's levels) run
// straight on the metadata database through the same repositories over libpq, from as many threads as
// wrk's connections. Reports both rates and their ratio (target >= 0.5).
// Needs the shared servers (scripts/servers.sh start) and build/bin/manager. KV_BENCH_SECONDS: run length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/wrk.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Sets up a private manager with one caller and 5,000 sources, checks both sides once, then
// measures them in turn. The route and the reference statements run one after the other, so they
// do not compete for the processor or the database while being timed. All of the setup stays
// outside the benchmark loop.
void DatasourceListVersusItsStatements(benchmark::State& state) {
  // The connection count serves three places: wrk's connections, the size of the reference pool
  // and the number of worker threads. They have to stay equal, or the ratio would compare
  // different degrees of concurrency.
  const int threads = 4, connections = 16;
  const char* secs = std::getenv("KV_BENCH_SECONDS");
  // An unset or empty variable gives 5 seconds. The value applies to each of the two measurements,
  // so one run takes about twice as long.
  const int seconds = secs && *secs ? std::atoi(secs) : 5;
  manager::cmd::testing::OwnManager own;
  auto& meta = own.meta;
  auto& manager = own.process;
  const int port = own.port;
  ::tools::http_client::ClientSettings cs;
  // Applies to the setup calls and the probe made through this client, not to the load that wrk
  // produces.
  cs.timeout = 20s;
  ::tools::http_client::Client client(cs);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (!manager.wait_ready(port)) return state.SkipWithError("manager did not start");
  // Sends JSON and returns the parsed answer. A failed call gives a null value, and a body that is
  // not JSON gives a discarded value instead of an exception. With an empty token no Authorization
  // header is added, as the login calls need.
  auto post = [&](const std::string& path, const json& body, const std::string& token) {
    ::tools::http::message::Headers hs;
    if (!token.empty()) hs.add("Authorization", "Bearer " + token);
    auto r = client.send_json(::tools::platform::Ctx(), "POST", base + path, body, hs);
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  const std::string admin =
      post("/api/v1/auth/api/login", {{"username", "admin"}, {"password", "pxt580"}}, "").value("access_token", "");
  auto user = post("/api/v1/user",
                   {{"username", "bench"},
                    {"first_name", "B"},
                    {"last_name", "Ench"},
                    {"email", "bench@example.org"},
                    {"password", "passw0rd"}},
                   admin);
  // The user and group ids are kept because the seeding script and the reference caller below must
  // both name the same user and group.
  const auto uid = user["row"]["id"].get<std::int64_t>();
  auto group = post("/api/v1/group", {{"name", "bench team"}, {"users", {uid}}}, admin);
  const auto gid = group["row"]["id"].get<std::int64_t>();
  // 5,000 sources owned by the administrator; the caller reads half through own rows, a third through the group.
  auto conn = meta.connect();
  // The plug-in row goes in first because each source names it. With ids running from 1 to 5,000,
  // user rows cover 2,500 sources and group rows 1,666, of which 833 are in both, so the caller
  // reads 3,333. Creation dates are one second apart, which gives the sources distinct dates.
  // ANALYZE comes last so that the planner has statistics for the bulk-loaded rows.
  auto seeded = conn->exec_script(
      ::tools::testing::test_ctx(),
      fmt::format(
          "INSERT INTO plugin_ref (name) VALUES ('postgres-source') ON CONFLICT DO NOTHING;"
          "INSERT INTO datasource (create_date, update_date, name, comment, plugin_name, owner_id)"
          " SELECT now() - g * interval '1 second', now(), 'source ' || g, '', 'postgres-source',"
          " (SELECT id FROM app_users WHERE username = 'admin') FROM generate_series(1, 5000) g;"
          "INSERT INTO owners (entity_type, entity_id, owner_id) SELECT 'datasource', id, owner_id FROM datasource;"
          "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right)"
          " SELECT 'datasource', id, {0}, 1 FROM datasource WHERE id % 2 = 0;"
          "INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right)"
          " SELECT 'datasource', id, {1}, 2 FROM datasource WHERE id % 3 = 0;"
          "ANALYZE;",
          uid, gid));
  if (!seeded) return state.SkipWithError(seeded.error().what().c_str());
  // The load runs as the seeded user, not as the administrator, so that the user and group rows
  // come into play.
  const std::string token =
      post("/api/v1/auth/api/login", {{"username", "bench"}, {"password", "passw0rd"}}, "").value("access_token", "");
  ::tools::http::message::Headers hs;
  hs.add("Authorization", "Bearer " + token);
  // One request is tried before the load, since a rate made of error answers would say nothing
  // about the route. Its total is kept for the report.
  auto probe = client.send(::tools::platform::Ctx(), "GET", base + "/api/v1/data-source", "", "", hs);
  if (!probe || probe->status != 200) return state.SkipWithError("the list route does not answer 200");
  const auto total = json::parse(probe->body)["total"].get<std::int64_t>();

  // The reference: the route's statements through the same repositories on a pool of its own.
  namespace ars = manager::internal::services::access_rights_service;
  namespace ar = manager::internal::repository::access_rights_repo;
  namespace dr = manager::internal::repository::datasource_repo;
  // One connection for each worker, so the threads do not queue for the pool.
  auto pool = meta.pool({.max_open = connections});
  auto extractor = ::db_connector::tx::NewDBExtractor(pool);
  auto access = ars::NewAccessRightsService(ar::NewAccRightsRepo(extractor), extractor);
  auto repo = dr::NewDatasourceRepo(extractor);
  // There is no HTTP request here to take the caller from, so the access info is filled by hand.
  // It has to carry the group as well as the user, to match the rights seeded above.
  auto info = std::make_shared<app_types::type_module::UserAccessInfo>();
  info->user_id = static_cast<std::uint64_t>(uid);
  info->groups_id = std::vector<std::uint64_t>{static_cast<std::uint64_t>(gid)};
  // One round of the reference: build the restriction, read the page through it, then fetch the
  // levels for the ids on that page. It returns false as soon as the page read or the level lookup
  // fails.
  auto one = [&]() -> bool {
    auto uc =
        ::tools::user_context::UserContext::New(::tools::platform::Ctx(), {::tools::user_context::WithUserInfo(info)});
    auto q = access->QueryAccessRights(uc, {.Entity = ar::kEntityDatasource, .Right = 1, .IdColumn = "id"});
    dr::ListViewParams p;
    p.SubQuery = q.query;
    auto page = repo->ListView(uc, p);
    if (!page) return false;
    std::vector<std::uint64_t> ids;
    for (const auto& r : page->Rows) ids.push_back(r.Record.Base.Id);
    return static_cast<bool>(access->GetAccessRightsMap(uc, {.Entity = ar::kEntityDatasource, .EntityIds = ids}));
  };
  // A trial round before timing. Failed rounds are merely left uncounted later, so statements that
  // always fail would otherwise end in a rate of 0 and a division by it.
  if (!one()) return state.SkipWithError("the reference statements fail");

  for (auto _ : state) {
    auto route = ::tools::testing::wrk(base + "/api/v1/data-source", {.threads = threads,
                                                                      .connections = connections,
                                                                      .seconds = seconds,
                                                                      .headers = {"Authorization: Bearer " + token}});
    if (!route) return state.SkipWithError("wrk failed");
    // Both are atomic because the worker threads use them at the same time as this thread.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < connections; ++i) {
      workers.emplace_back([&] {
        while (!stop.load()) {
          if (one()) done.fetch_add(1);
        }
      });
    }
    // Lets the workers run as long as wrk did. A round in progress when the flag is set is still
    // finished, and counted if it succeeds.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    // The workers hold references to the counter, the flag and the round function, so they must be
    // joined before the count is read and before these go out of scope.
    for (auto& w : workers) w.join();
    // With 40,000 rounds in 5 seconds the reference is 8,000 per second, and a route rate of 5,000
    // then gives a ratio of 0.625.
    const double reference = static_cast<double>(done.load()) / seconds;
    state.counters["route_rps"] = route->rps;
    state.counters["statements_rps"] = reference;
    state.counters["ratio"] = route->rps / reference;
    state.counters["total"] = static_cast<double>(total);
  }
}

// One iteration is enough because the body fixes its own duration. Real time is used because this
// thread mostly waits while wrk and the workers do the work, so its processor time would be close
// to nothing.
BENCHMARK(DatasourceListVersusItsStatements)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
