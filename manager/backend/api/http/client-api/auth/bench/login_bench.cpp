// Password log-ins through the manager's router (the real authentication step, the log-in handler, the
// session store in Redis, the users in PostgreSQL) from 8 client threads, next to a plain libxcrypt bcrypt
// loop (cost 10) on 8 threads in the same run: the log-in's price is one bcrypt check, so the ratio
// shows what the rest of the path costs. Also: the latency of an unknown user's and of a wrong
// password's log-in side by side (they must not tell the cases apart), and an authenticated GET of the
// application info next to the health check. Needs the servers of scripts/servers.sh; KV_BENCH_SECONDS
// sets the length of each timed run (default 5).
#include <crypt.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "manager/backend/internal/helpers/password.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/api/http/client-api/app/app.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "common/backend/tools/service-endpoints/health-check/health_check.hpp"
#include "manager/backend/api/http/route_overrides.hpp"
#include "manager/backend/api/http/router.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"

namespace {

namespace mhttp = manager::api::http;
namespace ab = mhttp::middleware::auth_backends;
namespace uc = manager::internal::use_cases::auth_use_cases;
namespace repo_db = ::db_connector::tx;
using Clock = std::chrono::steady_clock;
// Also the number of users, HTTP clients and tokens: rate passes the thread indexes 0 to 7 to its
// callback, which picks user, client and token by them, so each of those sets needs at least this
// many entries.
constexpr int kThreads = 8;

// As the router's SystemLog it drops every line, so log output takes no part in the timed
// requests.
struct NoLog : ::tools::logging::LineLogger {
  void InfoStr(const ::tools::platform::Ctx&, const std::string&) override {}
  void ErrorStr(const ::tools::platform::Ctx&, const std::string&) override {}
};

// Runs f(thread) on kThreads threads for the given time; the number of calls that returned true per second.
template <class F>
double rate(std::chrono::seconds length, F f) {
  // Each thread adds its total once, after its loop, so the threads do not contend for this
  // counter while they are being timed.
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  auto t0 = Clock::now();
  {
    // The inner scope matters: destroying the jthreads at its end joins them, so every total is in
    // done before the rate is computed.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&, i] {
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) n += f(i) ? 1 : 0;
        done += n;
      });
    }
    std::this_thread::sleep_for(length);
    // Must come before the scope ends: the loops watch this flag and not the jthread's stop token,
    // so without it the join would wait forever.
    stop = true;
  }
  // Calls still running when stop was set are counted, and so is the time they took to finish: 800
  // successes in 1.25 s give 640 per second, not 800.
  return done.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy because sorting reorders it. With an even count it returns the upper of the two
// middle values: for 20 samples that is index 10, the 11th smallest. No samples give 0.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void PasswordLogInVersusBcrypt(benchmark::State& state) {
  // Unset means 5 seconds. atoi turns text that is no number into 0, and max raises zero or a
  // negative value to 1, so each timed run lasts at least one second.
  const std::chrono::seconds length(
      std::max(1, std::atoi(std::getenv("KV_BENCH_SECONDS") ? std::getenv("KV_BENCH_SECONDS") : "5")));
  ::tools::testing::PgDatabase pg;
  ::tools::testing::RedisDb general, tokens;
  auto conn = pg.connect();
  auto mdeps = manager::internal::migrations::data::field_encryption_deps(manager::config::Config{});
  auto runner = manager::internal::migrations::new_runner(*conn, manager::config::kBuildVersion, mdeps);
  // The tables must exist before the users are inserted; a failure ends the benchmark here, with
  // nothing timed.
  if (!runner || !(*runner)->migrate(::tools::testing::test_ctx())) return state.SkipWithError("migration failed");
  // One hash serves all the users and the bcrypt reference loop, so both sides check the same
  // password against the same salt and cost.
  const std::string hash = *manager::internal::helpers::HashPassword("s3cret-pass");
  // Creates user0 to user7, one per thread, so that parallel log-ins work on separate accounts.
  for (int i = 0; i < kThreads; ++i) {
    (void)conn->exec(::tools::testing::test_ctx(),
                     "INSERT INTO app_users (username, password_hash, auth_method) VALUES (?, ?, 'api')",
                     {fmt::format("user{}", i), hash});
  }

  auto ex = repo_db::NewDBExtractor(pg.pool());
  // Log-in and authentication must share this service and its key, or the issued tokens would not
  // verify on the later GET requests.
  auto jwt = manager::internal::tools::jwt_service::NewJWTService("0123456789abcdef0123456789abcdef-bench");
  // Given both to the log-in use case and to the authentication backend, so a session stored at
  // log-in is found when its token comes back. It has a Redis database of its own, apart from the
  // caches in general.
  auto sessions =
      manager::internal::repository::token_repo::NewTokenRepository(tokens.client(), ::tools::logging::new_logger());
  auto users = manager::internal::repository::users_repo::NewUsersRepo(ex);
  auto role_model = manager::internal::services::role_model_service::NewRoleModelService();
  auto access = manager::internal::services::access_control_service::NewAccessControlService(
      role_model, manager::internal::cache::user_access_cache::NewRedisCache(general.client()),
      repo_db::DB::from_pool(pg.pool()));
  auto rest = ::tools::rest_service::NewRestService();
  auto use_case = uc::NewUseCase(
      uc::Deps{{jwt, sessions}, users, ex, manager::internal::cache::reset_token_cache::NewCache(general.client())},
      {});
  auto auth = std::make_shared<manager::api::http::client_api::auth::Handler>(
      manager::api::http::client_api::auth::Deps{rest, use_case, jwt, users, nullptr},
      manager::api::http::client_api::auth::Settings{});
  namespace as = manager::internal::services::auth_service;
  auto app = std::make_shared<manager::api::http::client_api::app::Handler>(
      rest, manager::api::http::client_api::app::NewTableRoleReader(ex), role_model,
      as::NewService(as::NewEmptyOIDCProviderRegistry(), as::Settings{}),
      manager::api::http::client_api::app::Settings{"1.7.0.1", false});
  auto health = std::make_shared<::tools::service_endpoints::health_check::Handler>("1.7.0.1");

  mhttp::RouterDependencies d;
  d.AuthenticationMiddleware = std::make_shared<mhttp::middleware::Authentication>(std::vector<ab::BackendPtr>{
      ab::NewUserAuthBackend({jwt, sessions, users, access}), ab::NewUserTokenAuthBackend({ex, access}),
      ab::NewUserSharedAuthBackend({manager::internal::repository::shared_repo::NewRepo(ex), users, access})});
  d.RestService = rest;
  d.Tracer = std::make_shared<::tools::tracing::W3CPropagator>();
  d.AuthorizationMiddleware = std::make_shared<mhttp::middleware::Handler>(rest, nullptr);
  d.LoadModuleMiddleware = std::make_shared<mhttp::middleware::LoadModule>("");
  d.SystemLog = std::make_shared<NoLog>();
  mhttp::testing::ResourceHandlers handlers;
  handlers.add(mhttp::bind(*auth, mhttp::auth_routes()));
  handlers.add(mhttp::bind(*app, mhttp::app_routes()));
  handlers.add(mhttp::bind(*health, mhttp::health_check_routes()));
  auto router = mhttp::NewRouter(std::move(d), handlers.routes());
  ::tools::http::ServerSettings s;
  // Port 0 lets the system choose a free port, which is why the base address is put together only
  // after start has succeeded.
  s.port = 0;
  ::tools::http::Server server(router->engine(), s);
  if (auto st = server.start(); !st) return state.SkipWithError(st.error().what().c_str());
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());

  // One client per thread, so no two threads use the same one at once; the loops outside rate run
  // on a single thread and can borrow any of them.
  std::vector<std::unique_ptr<::tools::http_client::Client>> clients;
  for (int i = 0; i < kThreads; ++i) clients.push_back(std::make_unique<::tools::http_client::Client>());
  // Returns the HTTP status, or 0 when no answer came, so a failed connection matches neither the
  // 200 nor the 401 that the callers look for.
  auto login = [&](int i, const std::string& user, const std::string& password) {
    auto r = clients[i]->send_json(::tools::platform::Ctx(), "POST", base + "/api/v1/auth/api/login",
                                   {{"username", user}, {"password", password}});
    return r ? r->status : 0;
  };
  std::vector<std::string> tokens_of(kThreads);
  // One log-in per user before any timing: a broken set-up ends the benchmark here instead of
  // showing up as a rate of zero.
  for (int i = 0; i < kThreads; ++i) {
    auto r = clients[i]->send_json(::tools::platform::Ctx(), "POST", base + "/api/v1/auth/api/login",
                                   {{"username", fmt::format("user{}", i)}, {"password", "s3cret-pass"}});
    if (!r || r->status != 200) return state.SkipWithError("log-in failed");
    tokens_of[i] = nlohmann::json::parse(r->body)["access_token"];
  }

  for (auto _ : state) {
    // The reference: libxcrypt checking the same password against the same hash. The two alternate in
    // one-second slices, so a change of the machine's load falls on both alike.
    double bcrypt_sum = 0, login_sum = 0;
    // One slice per second of the set length: with 5 there are five bcrypt and five log-in slices,
    // ten seconds in all.
    const long slices = std::max<long>(1, static_cast<long>(length.count()));
    for (long k = 0; k < slices; ++k) {
      bcrypt_sum += rate(std::chrono::seconds(1), [&](int) {
        // crypt_rn keeps its working state in this object, so each call has its own and the
        // threads share none.
        crypt_data data{};
        // The stored hash doubles as the setting: salt and cost are read from its start, and the
        // right password yields the very same string again.
        const char* out = crypt_rn("s3cret-pass", hash.c_str(), &data, sizeof data);
        return out != nullptr && hash == out;
      });
      login_sum += rate(std::chrono::seconds(1),
                        [&](int i) { return login(i, fmt::format("user{}", i), "s3cret-pass") == 200; });
    }
    // The mean of the one-second rates: slices of 100 and 120 give 110 per second.
    const double bcrypt_rps = bcrypt_sum / static_cast<double>(slices);
    const double login_rps = login_sum / static_cast<double>(slices);

    std::vector<double> unknown, wrong;
    // Twenty pairs, sent one at a time through client 0, so the samples are free of the load of
    // the other threads. Taking the two cases in turn spreads any drift of the machine over both.
    for (int k = 0; k < 20; ++k) {
      auto t0 = Clock::now();
      // The password is the one that real users have and the name is new in each round, so only
      // the missing user can cause the refusal.
      if (login(0, "nobody-" + std::to_string(k), "s3cret-pass") != 401)
        state.SkipWithError("unknown user not refused");
      unknown.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      if (login(0, "user0", "wrong-pass") != 401) state.SkipWithError("wrong password not refused");
      wrong.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    // Re-issue the sessions the log-in loop replaced.
    for (int i = 0; i < kThreads; ++i) {
      auto r = clients[i]->send_json(::tools::platform::Ctx(), "POST", base + "/api/v1/auth/api/login",
                                     {{"username", fmt::format("user{}", i)}, {"password", "s3cret-pass"}});
      tokens_of[i] = nlohmann::json::parse(r->body)["access_token"];
    }
    // A 200 alone does not count: the body must also hold a "username" key, so an answer without
    // user data is not taken for an authenticated one.
    const double page_rps = rate(length, [&](int i) {
      ::tools::http_client::Headers h;
      h.add("Authorization", "Bearer " + tokens_of[i]);
      auto r = clients[i]->get(::tools::platform::Ctx(), base + "/api/v1/data/page", h);
      return r && r->status == 200 && r->body.find("\"username\"") != std::string::npos;
    });
    // Sent without a token, as the reference for what a plain request through the same server
    // costs.
    const double health_rps = rate(length, [&](int i) {
      auto r = clients[i]->get(::tools::platform::Ctx(), base + "/api/health-check");
      return r && r->status == 200;
    });
    // The nominal length of the four timed parts (bcrypt, log-in, page, health check), 20 seconds
    // for a length of 5. The latency samples are not included.
    state.SetIterationTime(4.0 * static_cast<double>(length.count()));
    state.counters["login_rps"] = login_rps;
    state.counters["bcrypt_rps"] = bcrypt_rps;
    // A value of 1 would mean that a log-in costs no more than its bcrypt check; 90 log-ins
    // against 100 checks per second give 0.9.
    state.counters["login_ratio"] = login_rps / bcrypt_rps;
    state.counters["unknown_user_ms_p50"] = median_ms(unknown);
    state.counters["wrong_password_ms_p50"] = median_ms(wrong);
    state.counters["auth_get_rps"] = page_rps;
    state.counters["health_rps"] = health_rps;
    state.counters["auth_get_ratio"] = page_rps / health_rps;
  }
  (void)server.shutdown(std::chrono::seconds(5));
}

}  // namespace

// A single iteration, because the body does its own repeating and timing; with manual time the
// library reports the value set inside the loop instead of its own measurement.
BENCHMARK(PasswordLogInVersusBcrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
