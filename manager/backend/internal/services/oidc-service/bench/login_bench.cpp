// External log-in costs, each next to its floor measured in the same run:
//  - an ID-token check with a warm key set (parse, claims, signature) next to OpenSSL's bare RS256
//    verification of the same signing input and signature (target: at least 0.7 of its rate);
//  - an LDAP log-in over StartTLS (bind, user look-up, session) next to a bare StartTLS bind with libldap.
// The LDAP half needs slapd (scripts/servers.sh start slapd), PostgreSQL and Redis.
#include <benchmark/benchmark.h>
#include <ldap.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/provider.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/test_keys.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"

namespace {

namespace oidc = manager::internal::services::oidc_service::oidc;
namespace auc = manager::internal::use_cases::auth_use_cases;
using tools::platform::Ctx;

// The shared setting of the two token benchmarks: a local server publishing one RSA key, a
// provider that trusts it, and a token signed with it. The route's handler captures this, so the
// object must stay where it was built.
struct TokenWorld {
  oidc::testing::TestKey key = oidc::testing::TestKey::make("rsa-1", "RS256");
  tools::http::Engine engine;
  std::unique_ptr<tools::http::Server> server;
  std::shared_ptr<oidc::BaseProvider> provider;
  std::string token;
  oidc::JWS jws;

  TokenWorld() {
    engine.handle("GET", "/jwks", {[this](tools::http::Context& c) { c.json(200, {{"keys", {key.jwk()}}}); }});
    tools::http::ServerSettings s;
    s.host = "127.0.0.1";
    // Port 0 lets the system pick a free port. The real number is known only after start(), which
    // is why the issuer is put together afterwards.
    s.port = 0;
    server = std::make_unique<tools::http::Server>(engine, s);
    (void)server->start();
    const std::string issuer = "http://127.0.0.1:" + std::to_string(server->port());
    oidc::ProviderSettings ps;
    ps.issuer = issuer;
    ps.client_id = "kv-client";
    // The discovery data is passed in directly, so the server needs to answer for the key set
    // only.
    provider = std::make_shared<oidc::BaseProvider>(
        ps,
        oidc::BaseProvider::Discovery{issuer, issuer + "/auth", issuer + "/token", "", issuer + "/jwks", {"RS256"}});
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The claims satisfy each check of VerifyIDToken: issuer, audience, and an expiry 86400 s (one
    // day) ahead, which outlasts any normal run.
    token = key.sign({{"iss", issuer},
                      {"aud", "kv-client"},
                      {"sub", "s"},
                      {"exp", now + 86400},
                      {"iat", now},
                      {"nonce", "n"},
                      {"preferred_username", "frank"}});
    // Split once here, so the bare benchmark works on the very same signing input and signature
    // without paying for the parsing.
    jws = *oidc::ParseJWS(token);
    (void)provider->VerifyIDToken(Ctx(), token);  // warms the key set
  }
  ~TokenWorld() { (void)server->shutdown(std::chrono::seconds(2)); }
};

// Built on first use and kept for the whole run. Both benchmarks call it before their timed loop,
// so key generation and server start are not measured.
TokenWorld& tokens() {
  static TokenWorld w;
  return w;
}

// Times the whole check with the key set already held, so no iteration makes an HTTP request.
void BM_VerifyIDToken(benchmark::State& state) {
  auto& w = tokens();
  for (auto _ : state) {
    auto r = w.provider->VerifyIDToken(Ctx(), w.token);
    if (!r) state.SkipWithError(r.error().what().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyIDToken);

// The floor for the check above: only the RSA signature over the SHA-256 digest, with no parsing,
// claims or key look-up.
void BM_BareRS256Verify(benchmark::State& state) {
  auto& w = tokens();
  for (auto _ : state) {
    // Made anew in each iteration, so its allocation and set-up belong to the measured floor.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, w.key.key.get());
    int ok = EVP_DigestVerify(
        ctx, reinterpret_cast<const unsigned char*>(w.jws.signature.data()), w.jws.signature.size(),
        reinterpret_cast<const unsigned char*>(w.jws.signing_input.data()), w.jws.signing_input.size());
    EVP_MD_CTX_free(ctx);
    // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative values both mean
    // failure.
    if (ok != 1) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRS256Verify);

// ---- LDAP
int env_port(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives the fallback, while text that is not a number gives 0 through
  // atoi.
  return v && *v ? std::atoi(v) : fallback;
}
// The certificate that both LDAP benchmarks check the server against. With KV_LDAP_DIR=/x it is
// /x/tls/ca.pem; otherwise it is looked for in the build state below KV_SOURCE_DIR, or below the
// current folder when that is unset too.
std::string ldap_ca() {
  if (const char* d = std::getenv("KV_LDAP_DIR"); d && *d) return std::string(d) + "/tls/ca.pem";
  const char* src = std::getenv("KV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/build/state/ldap/tls/ca.pem";
}

// Accepts each event and drops it, so the log-in is measured without the cost of passing user
// changes on.
class NoEvents : public tools::synchronizer::producer::ProducerInterface {
 public:
  tools::platform::Status EventCreate(const Ctx&, uint64_t) override { return {}; }
  tools::platform::Status EventUpdate(const Ctx&, uint64_t) override { return {}; }
  tools::platform::Status EventDelete(const Ctx&, uint64_t) override { return {}; }
  tools::platform::Status Broken() override { return {}; }
};

// Database, migrations, Redis and the use case are all set up before the loop, so the time covers
// just the log-ins. The first one meets an empty external-user state; later ones repeat the same
// user.
void BM_LdapLogIn(benchmark::State& state) {
  tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  auto deps = manager::internal::migrations::data::field_encryption_deps(manager::config::Config{});
  auto runner = manager::internal::migrations::new_runner(*conn, manager::config::kBuildVersion, deps);
  if (!runner || !(*runner)->migrate(::tools::testing::test_ctx())) return state.SkipWithError("migrations failed");
  tools::testing::RedisDb tokens_db;
  auto pool = pg.pool();
  auc::ExternalDeps d;
  d.injector = ::db_connector::tx::NewDBInjector(pool);
  d.users = manager::internal::repository::users_repo::NewUsersRepo(::db_connector::tx::NewDBExtractor(pool));
  d.users_producer = std::make_shared<NoEvents>();
  d.jwt = manager::internal::tools::jwt_service::NewJWTService("0123456789abcdef0123456789abcdef-bench");
  d.sessions =
      manager::internal::repository::token_repo::NewTokenRepository(tokens_db.client(), ::tools::logging::new_logger());
  auc::ExternalSettings s;
  s.ldap = {"127.0.0.1", env_port("KV_LDAP_PORT", 50389), "dc=example,dc=test", auc::LdapTransport::StartTLS,
            ldap_ca()};
  auc::ExternalUseCase uc(d, s);
  for (auto _ : state) {
    auto r = uc.LoginLDAP(Ctx(), "cn=bob@example.test", "bobpw", false);
    if (!r) state.SkipWithError(r.error().what().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because a log-in mostly waits for servers and CPU time would miss that.
// UseRealTime also appends "/real_time" to the benchmark's name, which main relies on.
BENCHMARK(BM_LdapLogIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the LDAP log-in: the same server, user and certificate check, but only connect,
// StartTLS, bind and close.
void BM_BareStartTlsBind(benchmark::State& state) {
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(env_port("KV_LDAP_PORT", 50389));
  const std::string ca = ldap_ca();
  for (auto _ : state) {
    LDAP* ld = nullptr;
    // Only creates the handle; the connection is opened by the first operation, here StartTLS.
    ldap_initialize(&ld, uri.c_str());
    int v3 = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, zero = 0;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
    // Has to follow the other TLS options: it builds a new TLS context from the values set so far,
    // and 0 asks for a client context.
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero);
    // 5 is the length of "bobpw". The cast is needed because berval holds a non-const pointer.
    berval cred{5, const_cast<char*>("bobpw")};
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    // The bind is sent only once TLS is up, so the password does not cross the connection in clear
    // text.
    if (rc == LDAP_SUCCESS)
      rc = ldap_sasl_bind_s(ld, "cn=bob@example.test", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    // Closes the connection and frees the handle after failures too, so each iteration pays for a
    // new connection.
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) state.SkipWithError("bind failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStartTlsBind)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  const double bare = rates.rate("BM_BareRS256Verify"), checked = rates.rate("BM_VerifyIDToken");
  // Skipped when the floor has no rate, for instance when a filter left it out, which avoids a
  // division by zero. With 30000 checks and 40000 bare verifications per second it prints 0.75,
  // which meets the target.
  if (bare > 0) std::printf("ID-token check / bare RS256 verify: %.2f (target >= 0.7)\n", checked / bare);
  // The names must match the reported ones exactly, including the suffix that UseRealTime adds.
  const double bind = rates.rate("BM_BareStartTlsBind/real_time"), login = rates.rate("BM_LdapLogIn/real_time");
  if (bind > 0) std::printf("LDAP log-in / bare StartTLS bind: %.2f\n", login / bind);
  benchmark::Shutdown();
  return 0;
}
