/*
 * Lets log-in tests send real HTTP requests to the manager's router and then look at the answer,
 * the database, the audit records and the producer's events. SetUp prepares the database, two
 * local users and the shared services; a test then builds its use case from use_case_deps, passes
 * it to serve and sends requests with call. That order is required, since serve uses what SetUp
 * made and call needs the running server. Log-in and session check share one JWT service and one
 * session store, so a token from a log-in opens the protected route.
 */
#pragma once
// Test support of the external log-ins: the manager's router with the real session backend, the log-in
// routes, log-out and one protected route, served on a loopback port over fresh PostgreSQL and Redis
// databases; a users producer that records its events; where the test directory (slapd) listens.

#include "manager/backend/internal/helpers/password.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "manager/backend/api/http/route_overrides.hpp"
#include "manager/backend/api/http/router.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "manager/backend/api/http/client-api/auth/external.hpp"
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/auth_use_cases.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

namespace manager::api::http::client_api::auth::testing {

namespace auc = ::manager::internal::use_cases::auth_use_cases;
namespace repo_db = ::db_connector::tx;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

// Records EventCreate calls with whether the row was visible outside the log-in transaction (committed).
class RecordingProducer : public ::tools::synchronizer::producer::ProducerInterface {
 public:
  // committed answers whether a user row can be seen from outside the log-in's transaction; it
  // runs inside EventCreate, with the lock held.
  explicit RecordingProducer(std::function<bool(std::uint64_t)> committed) : committed_(std::move(committed)) {}
  Status EventCreate(const Ctx&, uint64_t id) override {
    std::lock_guard lk(mu_);
    // The check runs at the moment of the event, so an event sent before the commit is recorded
    // with false. The lock also keeps two events from using the probe's single connection at once.
    creates.push_back({id, committed_(id)});
    return {};
  }
  Status EventUpdate(const Ctx&, uint64_t) override { return {}; }
  Status EventDelete(const Ctx&, uint64_t) override { return {}; }
  // Fails while a test has broken set. EventCreate goes on recording regardless, so a test can see
  // whether events were sent in that state.
  Status Broken() override {
    if (broken) return ::tools::platform::fail("rabbit is broken");
    return {};
  }
  // Returns a copy made under the lock, as the server's threads may be adding events meanwhile.
  std::vector<std::pair<std::uint64_t, bool>> events() {
    std::lock_guard lk(mu_);
    return creates;
  }
  // Atomic because a test sets it while request threads may be reading it.
  std::atomic<bool> broken{false};

 private:
  std::function<bool(std::uint64_t)> committed_;
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, bool>> creates;
};

// The test directory started by scripts/servers/slapd.sh (ports and folder from the same variables).
struct Slapd {
  // An unset or empty variable gives the fallback; text that is no number gives 0, as atoi does.
  static int env_port(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
  }
  static int port() { return env_port("KV_LDAP_PORT", 50389); }
  static int ldaps_port() { return env_port("KV_LDAPS_PORT", 50636); }
  // KV_LDAP_DIR wins if it is not empty. Otherwise the folder lies under KV_SOURCE_DIR, so /src
  // gives /src/build/state/ldap, and without that under the working directory.
  static std::string dir() {
    if (const char* d = std::getenv("KV_LDAP_DIR"); d && *d) return d;
    const char* src = std::getenv("KV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/build/state/ldap";
  }
  static std::string ca() { return dir() + "/tls/ca.pem"; }
  static std::string other_ca() { return dir() + "/tls/other-ca.pem"; }
  // Reads the whole file anew on each call, so lines written since the last call are included. A
  // file that cannot be opened gives an empty string.
  static std::string log() {
    std::ifstream f(dir() + "/slapd.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Steps on by one character and not by the length of the match, so overlapping matches count:
    // "aa" is found twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

class QuietLog : public ::tools::logging::LineLogger {
 public:
  void InfoStr(const Ctx&, const std::string&) override {}
  void ErrorStr(const Ctx&, const std::string&) override {}
};

// A status of 0 means that no answer came. body is usable only if the answer was JSON; raw holds
// the text in either case.
struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  std::string cookie;
};

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = ::manager::internal::migrations::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    // Both local users get this one hash and therefore the same password.
    auto hash = *::manager::internal::helpers::HashPassword("carol-pass");
    ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                            "INSERT INTO app_users (username, password_hash, auth_method) VALUES ('carol', ?, 'api')",
                            {hash}));
    ASSERT_TRUE(conn_->exec(
        ::tools::testing::test_ctx(),
        "INSERT INTO app_users (username, password_hash, auth_method, super_user) VALUES ('admin', ?, 'cli', true)",
        {hash}));
    pool_ = pg_.pool();
    rest_ = ::tools::rest_service::NewRestService();
    jwt_ = ::manager::internal::tools::jwt_service::NewJWTService("0123456789abcdef0123456789abcdef-test");
    sessions_ = ::manager::internal::repository::token_repo::NewTokenRepository(tokens_.client(),
                                                                                ::tools::logging::new_logger());
    users_ = ::manager::internal::repository::users_repo::NewUsersRepo(repo_db::NewDBExtractor(pool_));
    injector_ = repo_db::NewDBInjector(pool_);
    // A connection of its own, outside any log-in transaction, so it sees a new user's row only
    // after the commit.
    auto probe = pg_.connect();
    // std::function needs a callable that can be copied, which a captured unique_ptr would
    // prevent; hence the shared pointer.
    std::shared_ptr<::tools::db::postgres::PgConn> shared_probe(std::move(probe));
    producer_ = std::make_shared<RecordingProducer>([shared_probe](std::uint64_t id) {
      auto r = shared_probe->query(::tools::testing::test_ctx(), "SELECT count(*) FROM app_users WHERE id = ?", {id});
      return r && !r->rows.empty() && r->rows[0][0].as_int64().value_or(0) == 1;
    });
    // Only prepared here: neither use_case_deps nor serve reads ldap_, so a directory test has to
    // pass it on itself.
    ldap_.server = "127.0.0.1";
    ldap_.port = Slapd::port();
    ldap_.base_dn = "DC=Example, dc=test";
    ldap_.ca_file = Slapd::ca();
    ldap_.timeout = std::chrono::seconds(5);
  }

  auc::ExternalDeps use_case_deps() {
    auc::ExternalDeps d;
    d.injector = injector_;
    d.users = users_;
    d.users_producer = producer_;
    d.jwt = jwt_;
    d.sessions = sessions_;
    // Called from the server's threads, hence the lock. The function captures this, so the use
    // case must not log after the fixture is gone.
    d.warn_log = [this](const std::string& s) {
      std::lock_guard lk(log_mu_);
      warnings_.push_back(s);
    };
    // Errors land in the same list as warnings, so a test sees both in order but cannot tell them
    // apart.
    d.error_log = d.warn_log;
    return d;
  }

  // The manager's router with the external handler, log-out and the protected route GET /api/v1/user.
  void serve(std::shared_ptr<auc::ExternalUseCase> uc, ExternalHandlerSettings hs) {
    external_ = std::make_unique<ExternalHandler>(rest_, std::move(uc), std::move(hs),
                                                  [this](const Ctx&, const std::string& login, std::uint64_t,
                                                         const std::vector<std::pair<std::string, std::string>>& p) {
                                                    std::lock_guard lk(log_mu_);
                                                    // Keeps the name and the value of the first
                                                    // parameter only: dave with {"provider", "main"}
                                                    // becomes "dave main", and without parameters just
                                                    // "dave".
                                                    audits_.push_back(login + (p.empty() ? "" : " " + p[0].second));
                                                  });
    {
      namespace pauc = ::manager::internal::use_cases::auth_use_cases;
      pauc::Deps ud{{jwt_, sessions_},
                    users_,
                    repo_db::NewDBExtractor(pool_),
                    ::manager::internal::cache::reset_token_cache::NewCache(snapshots_.client())};
      // Works on the same sessions_ as use_case_deps hands out, so its log-out route can end a
      // session that an external log-in began.
      password_ = std::make_unique<Handler>(Deps{rest_, pauc::NewUseCase(ud, {}), jwt_, users_, {}, {}}, Settings{});
    }
    namespace ab = ::manager::api::http::middleware::auth_backends;
    auto access = ::manager::internal::services::access_control_service::NewAccessControlService(
        ::manager::internal::services::role_model_service::NewRoleModelService(),
        ::manager::internal::cache::user_access_cache::NewRedisCache(snapshots_.client()),
        repo_db::DB::from_pool(pool_));
    RouterDependencies deps;
    authentication_ = std::make_shared<middleware::Authentication>(
        std::vector<ab::BackendPtr>{ab::NewUserAuthBackend({jwt_, sessions_, users_, access})});
    deps.AuthenticationMiddleware = authentication_;
    deps.AuthorizationMiddleware = std::make_shared<middleware::Handler>(rest_, [] { return std::nullopt; });
    deps.LoadModuleMiddleware = std::make_shared<middleware::LoadModule>("", [](const std::string&) {});
    deps.RestService = rest_;
    deps.Tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    deps.SystemLog = std::make_shared<QuietLog>();
    ::manager::api::http::testing::ResourceHandlers handlers;
    handlers.add(bind(*external_, external_auth_routes()));
    handlers.add(bind(*password_, auth_routes()));
    // A stub in place of the real list: a 200 here says only that the request got through the
    // middlewares.
    handlers.set("client-api/user List", [](Context& c) { c.json(200, {{"ok", true}}); });
    // Runs before the routes are handed to the router, so a test must set extra_handlers_ before
    // it calls serve.
    if (extra_handlers_) extra_handlers_(handlers);
    router_ = NewRouter(std::move(deps), handlers.routes());
    server_ = std::make_unique<::tools::http::testing::TestServer>(router_->engine());
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             ::tools::http_client::Headers headers = {}) {
    // A new client for each call, and one that hands back a redirect instead of following it, so a
    // test can check the redirect's own status and headers.
    auto client = ::tools::http::testing::no_redirect_client();
    ::tools::http_client::Request req;
    req.method = method;
    req.url = server_->url(path);
    req.body = body;
    req.headers = std::move(headers);
    // Replaces a Content-Type given by the caller; a request without a body gets none.
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    auto r = client.Do(Ctx(), req);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a method
    // that returns a Reply. The failure is recorded and the caller gets status 0.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().what());
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    out.cookie = std::string(r->headers.get("Set-Cookie"));
    // With exceptions off, text such as "404 page not found" gives a discarded value instead of
    // throwing.
    out.body = nlohmann::json::parse(r->body, nullptr, false);
    return out;
  }
  // The protected route with a session token.
  int protected_status(const std::string& token) {
    ::tools::http_client::Headers h;
    h.set("Authorization", "Bearer " + token);
    return call("GET", "/api/v1/user", "", h).status;
  }
  // A failed query gives -1, so it cannot pass for "no such user", which is 0.
  std::int64_t count_users(const std::string& name) {
    auto r = conn_->query(::tools::testing::test_ctx(), "SELECT count(*) FROM app_users WHERE username = ?", {name});
    return r && !r->rows.empty() ? r->rows[0][0].as_int64().value_or(-1) : -1;
  }
  // An empty string stands for a missing user as well as for a failed query.
  std::string auth_method_of(const std::string& name) {
    auto r = conn_->query(::tools::testing::test_ctx(), "SELECT auth_method FROM app_users WHERE username = ?", {name});
    return r && !r->rows.empty() ? r->rows[0][0].to_text() : "";
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb tokens_, snapshots_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::tools::db::Pool> pool_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt_;
  std::shared_ptr<::manager::internal::repository::token_repo::Interface> sessions_;
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users_;
  std::shared_ptr<repo_db::Injector> injector_;
  std::shared_ptr<RecordingProducer> producer_;
  auc::LdapSettings ldap_;
  std::unique_ptr<ExternalHandler> external_;
  std::unique_ptr<Handler> password_;
  std::shared_ptr<middleware::Authentication> authentication_;
  std::function<void(::manager::api::http::testing::ResourceHandlers&)> extra_handlers_;
  std::unique_ptr<Router> router_;
  // Guards warnings_ and audits_, which the server's threads append to; hold it when reading them
  // while requests may still be running.
  std::mutex log_mu_;
  std::vector<std::string> warnings_, audits_;
  // Last, so that it stops before the parts its handlers use go.
  std::unique_ptr<::tools::http::testing::TestServer> server_;
};

}  // namespace manager::api::http::client_api::auth::testing
