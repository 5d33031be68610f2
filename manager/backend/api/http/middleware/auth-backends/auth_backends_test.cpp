/*
 * Runs the authentication backends and the default authorization step against a migrated Postgres
 * database and Redis stores. The first test drives the session backend alone and ends by deleting
 * a live session. The fixture below it builds the three-backend chain once per test, and its run
 * helper sends one request through authentication and then authorization, reporting who was
 * recorded and how the request was answered. Most negative cases break one property of a
 * credential while keeping the others valid, so that a refusal points at the check under test.
 */
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"

namespace manager::api::http::middleware::auth_backends {
namespace {

namespace mm = ::manager::internal::migrations;
namespace repo_db = ::db_connector::tx;
// Shared by the JWT service, the share-link service and hs512_token, so tokens made by one verify
// in the others. A test that needs a bad signature uses a different literal key.
const std::string kKey = "0123456789abcdef0123456789abcdef-test";

// Covers the session backend without the rest of the chain: a token must carry a good signature,
// have a stored session and belong to a user who is not deleted.
TEST(UserAuthBackend, LiveSignedSessionsOnlyAuthenticate) {
  ::tools::testing::PgDatabase pg;
  ::tools::testing::RedisDb general, tokens;
  // The schema has to exist before any insert below, so the migration runs on this connection
  // first. ASSERT stops the test there, since each later step depends on the tables.
  auto conn = pg.connect();
  auto migrated = mm::migrate_fresh(*conn);
  ASSERT_TRUE(migrated) << migrated.error().what();
  // Appends RETURNING id to the statement, so callers pass a plain INSERT of one row without a
  // RETURNING clause of their own. The signed database id is cast to the unsigned type that the
  // user models and tokens use.
  auto id_of = [&](const std::string& sql) {
    return static_cast<std::uint64_t>(
        *conn->query_row(::tools::testing::test_ctx(), sql + " RETURNING id")->get<std::int64_t>("id"));
  };
  const auto role = id_of("INSERT INTO role (name) VALUES ('r')");
  ASSERT_TRUE(conn->exec(::tools::testing::test_ctx(),
                         "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'manager', 64)",
                         {static_cast<std::int64_t>(role)}));
  // The three users differ in one respect each: ann has a role with one manager right, bob has no
  // role, and gone is marked deleted. Ann's and bob's access JSON below follows from these rows.
  const auto ann = id_of("INSERT INTO app_users (username, role_id) VALUES ('ann', " + std::to_string(role) + ")");
  const auto bob = id_of("INSERT INTO app_users (username) VALUES ('bob')");
  const auto gone = id_of("INSERT INTO app_users (username, is_deleted) VALUES ('gone', true)");

  UserAuthDeps d;
  d.jwt = ::manager::internal::tools::jwt_service::NewJWTService(kKey);
  // Sessions and the access cache use separate Redis stores, so entries of one cannot be mistaken
  // for entries of the other.
  d.sessions =
      ::manager::internal::repository::token_repo::NewTokenRepository(tokens.client(), ::tools::logging::new_logger());
  d.users = ::manager::internal::repository::users_repo::NewUsersRepo(repo_db::NewDBExtractor(pg.pool()));
  d.access = ::manager::internal::services::access_control_service::NewAccessControlService(
      ::manager::internal::services::role_model_service::NewRoleModelService(),
      ::manager::internal::cache::user_access_cache::NewRedisCache(general.client()),
      repo_db::DB::from_pool(pg.pool()));
  auto backend = NewUserAuthBackend(d);

  // Signs a token and stores it as a live session for 60 seconds. It uses EXPECT because ASSERT
  // expands to a bare return, which does not compile in a lambda that returns a value.
  auto session = [&](std::uint64_t id, const std::string& name) {
    auto t = *d.jwt->JWTCreateUserToken(id);
    EXPECT_TRUE(d.sessions->ReplaceSession(::tools::testing::test_ctx(), id, name, t, std::chrono::seconds(60)));
    return t;
  };
  const std::string ann_token = session(ann, "ann");
  const std::string bob_token = session(bob, "bob");
  const std::string gone_token = session(gone, "gone");
  // Correctly signed for ann but never handed to ReplaceSession, so only the missing session can
  // refuse it.
  const std::string no_session = *d.jwt->JWTCreateUserToken(ann);
  // Stored as a session of ann's on purpose. With the session in place, the refusal has to come
  // from the token being a share token and not from a failed lookup.
  const std::string share_token = *d.jwt->JWTCreateSharedToken({"h"});
  ASSERT_TRUE(
      d.sessions->ReplaceSession(::tools::testing::test_ctx(), ann, "share", share_token, std::chrono::seconds(60)));
  // The second-to-last character is changed because the last one of an unpadded base64url text may
  // carry bits that decoding drops, so changing that one could leave the signature bytes intact.
  // The A/B choice guarantees that the character really differs.
  std::string forged = ann_token;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(
      d.sessions->ReplaceSession(::tools::testing::test_ctx(), ann, "forged", forged, std::chrono::seconds(60)));
  // Names ann and has a stored session like a good token, but is signed under a different key,
  // which leaves the signature as the only thing wrong with it.
  const std::string other_key =
      *::manager::internal::tools::jwt_service::NewJWTService("another-key-another-key-another-key")
           ->JWTCreateUserToken(ann);
  ASSERT_TRUE(
      d.sessions->ReplaceSession(::tools::testing::test_ctx(), ann, "other", other_key, std::chrono::seconds(60)));

  // A nullopt user means the backend must refuse. An empty access string means the access JSON is
  // not compared, which the query and cookie cases use because they only test where the token is
  // read from.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::optional<std::uint64_t> user;
    std::string access;
  } cases[] = {
      {"bearer",
       {{"Authorization", "Bearer " + ann_token}},
       "",
       ann,
       R"({"has_access_codes":[64],"user_id":)" + std::to_string(ann) + R"(,"groups_id":[],"is_super_user":false})"},
      {"query", {}, "token=" + ann_token, ann, ""},
      {"cookie", {{"Cookie", "a=b; token=" + ann_token}}, "", ann, ""},
      {"role-less user",
       {{"Authorization", "Bearer " + bob_token}},
       "",
       bob,
       R"({"has_access_codes":null,"user_id":)" + std::to_string(bob) + R"(,"groups_id":[],"is_super_user":false})"},
      {"signed, no session", {{"Authorization", "Bearer " + no_session}}, "", std::nullopt, ""},
      {"changed signature byte", {{"Authorization", "Bearer " + forged}}, "", std::nullopt, ""},
      {"other key", {{"Authorization", "Bearer " + other_key}}, "", std::nullopt, ""},
      {"share token in a session place", {{"Authorization", "Bearer " + share_token}}, "", std::nullopt, ""},
      {"deleted user", {{"Authorization", "Bearer " + gone_token}}, "", std::nullopt, ""},
      {"no token", {}, "", std::nullopt, ""},
  };
  // Each case gets its own request, response and context, so keys left by one authentication
  // cannot reach the next.
  for (const auto& c : cases) {
    ::tools::http::Request req;
    ::tools::http::Response res;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    req.raw_query = c.query;
    ::tools::http::Context ctx(req, res, ::tools::platform::Ctx());
    auto r = backend->Authenticate(ctx);
    EXPECT_EQ(r.ok, c.user.has_value()) << c.name;
    // Refused cases end here; the checks below dereference the expected user and the access info.
    if (!c.user) continue;
    EXPECT_EQ(r.user.Base.Id, *c.user) << c.name;
    ASSERT_TRUE(r.access) << c.name;
    EXPECT_EQ(r.access->user_id, c.user) << c.name;
    if (!c.access.empty()) {
      EXPECT_EQ(r.access->marshal_json(), c.access) << c.name;
    }
    // AuthorizeUser looks at this key and not at the returned result, so a backend that succeeded
    // without setting it would still end in a 401.
    EXPECT_TRUE(ctx.get_bool(kUserAuthenticatedKey)) << c.name;
  }
  // A log-out (session deleted) ends the token.
  ASSERT_TRUE(d.sessions->DeleteAuthorizedUser(::tools::testing::test_ctx(), ann_token, "ann"));
  ::tools::http::Request req;
  ::tools::http::Response res;
  // The same token passed in the first case and its signature is still good, so this refusal shows
  // that the session is looked up on every call.
  req.headers.add("Authorization", "Bearer " + ann_token);
  ::tools::http::Context ctx(req, res, ::tools::platform::Ctx());
  EXPECT_FALSE(backend->Authenticate(ctx).ok);
}

// The whole authentication step with its three backends, and the authorization that admits users and
// share-link visitors: forged and dead credentials of every kind authenticate nobody.
class Chain : public ::testing::Test {
 protected:
  // Builds everything in dependency order: schema, role and users first, then the services, then
  // the two steps that run() drives. GoogleTest calls it before each test, so no test sees
  // another's links or sessions.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    role_ = id_of("INSERT INTO role (name) VALUES ('r')");
    // Grants the same codes in both modules. Session and API-token cases expect [4,64], and a
    // dashboard link whose snapshot holds 4, 64 and 128 is cut back to the same pair.
    for (int code : {4, 64}) {
      ASSERT_TRUE(
          conn_->exec(::tools::testing::test_ctx(),
                      "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'dashboard', ?)",
                      {static_cast<std::int64_t>(role_), code}));
      ASSERT_TRUE(
          conn_->exec(::tools::testing::test_ctx(),
                      "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'manager', ?)",
                      {static_cast<std::int64_t>(role_), code}));
    }
    // The column holds the digest and the client sends the plain token. The "api token digest
    // itself" case depends on this: sending the stored value must not authenticate.
    ann_ = id_of("INSERT INTO app_users (username, role_id, token) VALUES ('ann', " + std::to_string(role_) + ", '" +
                 ApiTokenDigest("ann-api-token") + "')");
    bob_ = id_of("INSERT INTO app_users (username, token) VALUES ('bob', '" + ApiTokenDigest("bob-api-token") + "')");
    gone_ = id_of("INSERT INTO app_users (username, is_deleted, token) VALUES ('gone', true, '" +
                  ApiTokenDigest("gone-api-token") + "')");

    jwt_ = ::manager::internal::tools::jwt_service::NewJWTService(kKey);
    sessions_ = ::manager::internal::repository::token_repo::NewTokenRepository(tokens_.client(),
                                                                                ::tools::logging::new_logger());
    auto ex = repo_db::NewDBExtractor(pg_.pool());
    auto users = ::manager::internal::repository::users_repo::NewUsersRepo(ex);
    auto access = ::manager::internal::services::access_control_service::NewAccessControlService(
        ::manager::internal::services::role_model_service::NewRoleModelService(),
        ::manager::internal::cache::user_access_cache::NewRedisCache(general_.client()),
        repo_db::DB::from_pool(pg_.pool()));
    shared_ = ::manager::internal::repository::shared_repo::NewRepo(ex);
    // Uses the same key as jwt_, so the share tokens the tests create with jwt_ can be checked
    // here, and takes the manual clock so that expiry can be reached without waiting.
    links_ = ::manager::internal::services::shared_auth_service::NewService(kKey, clock_);
    // The order matters when a request carries several credentials, because the first backend that
    // succeeds wins: session, then API token, then share link.
    authn_ = std::make_unique<Authentication>(std::vector<BackendPtr>{
        NewUserAuthBackend({jwt_, sessions_, users, access}), NewUserTokenAuthBackend({ex, access}),
        NewUserSharedAuthBackend({shared_, users, access})});
    // The null audit source makes put_user_logger return at once, so no request logger is needed
    // in these tests.
    authz_ = std::make_unique<Handler>(::tools::rest_service::NewRestService(), nullptr, links_);
  }

  std::uint64_t id_of(const std::string& sql) {
    return static_cast<std::uint64_t>(
        *conn_->query_row(::tools::testing::test_ctx(), sql + " RETURNING id")->get<std::int64_t>("id"));
  }

  // A link of ann's in module "dashboard"; its stored snapshot grants codes 4, 64 and 128 and super user.
  ::manager::internal::models::Shared link(const std::string& type, std::uint64_t owner, std::int64_t source) {
    ::manager::internal::models::Shared s;
    // The owner decides who a visitor is recorded as: a request with ann's link is reported with
    // ann's id.
    s.OwnerId = owner;
    s.ModuleName = "dashboard";
    s.Space = 1;
    s.SourceId = static_cast<std::uint64_t>(source);
    s.Type.Value = type;
    s.TimeLimitType = "minutes";
    s.TimeLimitNumber = 5;
    // Only password links get a hash. For the other types the field stays as the model leaves it.
    if (type == "password") s.PasswordHash = *::manager::internal::helpers::HashPassword("pw-123456");
    ::app_types::type_module::UserAccessInfo stored;
    // Deliberately wider than any role in the fixture, so a test can tell whether the snapshot is
    // used as it stands or narrowed to the owner's present rights.
    stored.has_access_codes = std::vector<std::int64_t>{4, 64, 128};
    stored.user_id = owner;
    stored.groups_id = std::vector<std::uint64_t>{};
    stored.is_super_user = true;
    s.UserAccessInfo = stored;
    // The tests read Hash from the returned value, and it is not set above, so these two calls
    // must run before Create for the stored row and the returned copy to agree.
    s = links_->GenerateNewUrl(std::move(s));
    s = *links_->UpdateSharedUntil(std::move(s));
    EXPECT_TRUE(shared_->Create(::tools::platform::Ctx(), s));
    return s;
  }

  // Joins both steps in one result. The user can be set while the status is 401: a password link
  // without its token is recorded as its owner and then refused.
  struct Outcome {
    bool authenticated = false;
    std::uint64_t user = 0;
    std::string access;
    int status = 0;  // of the authorization step: 0 passed
    std::string body;
  };
  // Sends one request through authentication and the default authorization, in the order a route
  // would run them.
  Outcome run(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& method = "GET") {
    ::tools::http::Request req;
    ::tools::http::Response res;
    req.method = method;
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    ::tools::http::Context c(req, res, ::tools::platform::Ctx());
    authn_->Handle(c);
    Outcome o;
    // Read before authorization runs, so the result shows what authentication alone recorded.
    if (const auto* u = c.get_as<::manager::internal::models::Users>("user")) {
      o.authenticated = true;
      o.user = u->Base.Id;
      // The value is stored as a shared_ptr, so get_as has to name that exact type. Handle sets
      // both keys together, which is why finding the user is enough to dereference this one.
      o.access = (*c.get_as<std::shared_ptr<UserAccessInfo>>("userAccessInfo"))->marshal_json();
    }
    authz_->Authorization()(c);
    // The response status counts only when the step aborted. Otherwise 0 stands for "passed",
    // which no HTTP answer uses.
    o.status = c.is_aborted() ? res.status : 0;
    o.body = res.body;
    return o;
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb general_, tokens_;
  // Members are destroyed in reverse order, so the connection and everything declared after it go
  // before the databases they use. Keep pg_ and the Redis stores first.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::uint64_t role_ = 0, ann_ = 0, bob_ = 0, gone_ = 0;
  // Starts at the real time and is shared with links_; advancing it moves a link towards its end
  // without sleeping.
  std::shared_ptr<::tools::platform::ManualClock> clock_ =
      std::make_shared<::tools::platform::ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt_;
  std::shared_ptr<::manager::internal::repository::token_repo::Interface> sessions_;
  std::shared_ptr<::manager::internal::repository::shared_repo::Repository> shared_;
  std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links_;
  std::unique_ptr<Authentication> authn_;
  std::unique_ptr<Handler> authz_;
};

// header.claims. in base64url: the unsigned head of a token.
std::string unsigned_token(const nlohmann::json& header, const nlohmann::json& claims) {
  // Written out by hand because the tests need tokens with headers and signatures of their own
  // choosing, not the ones the service would produce.
  auto b64 = [](const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // bits is the number of unread bits minus six, so a character is ready when it reaches 0. For
    // the single byte "M" (77), bits becomes 2, 77 >> 2 = 19 gives 'T', and bits falls to -4.
    int val = 0, bits = -6;
    for (unsigned char ch : s) {
      val = (val << 8) + ch;
      bits += 8;
      while (bits >= 0) {
        out.push_back(a[(val >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    // Pads the leftover bits with zeros on the right. Continuing with "M": (77 << 8) >> 4 = 1232,
    // and its low six bits are 16, which is 'Q', so the result is "TQ". No '=' is added, as JWTs
    // use unpadded base64url.
    if (bits > -6) out.push_back(a[((val << 8) >> (bits + 8)) & 0x3F]);
    return out;
  };
  // The trailing dot leaves the signature part empty, which is the form an "alg none" token takes.
  // Callers may append a third part.
  return b64(header.dump()) + "." + b64(claims.dump()) + ".";
}

// The same head signed with HMAC-SHA-512 under key.
std::string hs512_token(const nlohmann::json& claims, const std::string& key) {
  std::string head = unsigned_token({{"alg", "HS512"}, {"typ", "JWT"}}, claims);
  // A JWT signature covers header.claims without the second dot, so the dot is dropped before the
  // HMAC and put back when the parts are joined.
  head.pop_back();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(head.data()),
       head.size(), mac, &n);
  // Built with an explicit length because the MAC is binary and may contain zero bytes. SHA-512
  // yields 64 bytes, which the loop below turns into 86 characters: 84 for the first 63 bytes and
  // two for the last.
  std::string sig(reinterpret_cast<const char*>(mac), n);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char ch : sig) {
    val = (val << 8) + ch;
    bits += 8;
    while (bits >= 0) {
      out.push_back(a[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(a[((val << 8) >> (bits + 8)) & 0x3F]);
  return head + "." + out;
}

// Runs a table of credentials through the whole chain and checks the recorded user, the status
// and, where given, the exact access JSON.
TEST_F(Chain, ForgedAndDeadCredentialsAuthenticateNobody) {
  const std::string ann_session = *jwt_->JWTCreateUserToken(ann_);
  ASSERT_TRUE(
      sessions_->ReplaceSession(::tools::testing::test_ctx(), ann_, "ann", ann_session, std::chrono::seconds(60)));
  const std::string gone_session = *jwt_->JWTCreateUserToken(gone_);
  ASSERT_TRUE(
      sessions_->ReplaceSession(::tools::testing::test_ctx(), gone_, "gone", gone_session, std::chrono::seconds(60)));
  // Signed for bob with the right key but never stored, so it lacks nothing but a session.
  const std::string no_session = *jwt_->JWTCreateUserToken(bob_);

  std::string forged = ann_session;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(
      sessions_->ReplaceSession(::tools::testing::test_ctx(), ann_, "forged", forged, std::chrono::seconds(60)));

  // alg none and RS256 over ann's claims, stored as live sessions: the signature check still refuses them.
  const nlohmann::json claims = {{"authorized", true}, {"time", "2026-01-01T00:00:00Z"}, {"user_id", ann_}};
  const std::string none = unsigned_token({{"alg", "none"}, {"typ", "JWT"}}, claims);
  const std::string rs256 = unsigned_token({{"alg", "RS256"}, {"typ", "JWT"}}, claims) + "c2ln";
  for (const auto& t : {none, rs256})
    ASSERT_TRUE(sessions_->ReplaceSession(::tools::testing::test_ctx(), ann_, "x" + t.substr(0, 8), t,
                                          std::chrono::seconds(60)));
  const std::string hs512 = hs512_token(claims, kKey);
  // A precondition for the HS512 cases: it shows that hs512_token produces a valid signature.
  // Without it, the refusal under another key could come from a malformed token.
  ASSERT_TRUE(jwt_->JWTParseUserToken(hs512)) << "HS512 under the key verifies";
  const std::string hs512_other_key = hs512_token(claims, "another-key-another-key-another-key");
  ASSERT_TRUE(sessions_->ReplaceSession(::tools::testing::test_ctx(), ann_, "hs512", hs512, std::chrono::seconds(60)));
  ASSERT_TRUE(sessions_->ReplaceSession(::tools::testing::test_ctx(), ann_, "hs512x", hs512_other_key,
                                        std::chrono::seconds(60)));
  // The different time makes this another token than hs512, so the session stored for that one
  // does not cover it.
  const std::string hs512_dead =
      hs512_token({{"authorized", true}, {"time", "2026-01-02T00:00:00Z"}, {"user_id", ann_}}, kKey);
  // A 401 alone would not show why the token failed. The error text ties the refusal to the
  // algorithm named in the header.
  auto parsed = jwt_->JWTParseUserToken(rs256);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().what().find("unexpected signing method: RS256"), std::string::npos) << parsed.error().what();

  const auto unlimited = link("unlimited", ann_, 10);
  const auto password = link("password", ann_, 11);
  const auto other_password = link("password", ann_, 12);
  // Each share token lists the hash it opens. The two password links have the same owner and
  // password, so only the hash separates the right token from the wrong one.
  const auto own_token = *jwt_->JWTCreateSharedToken({password.Hash});
  const auto other_token = *jwt_->JWTCreateSharedToken({other_password.Hash});
  const auto bob_link = link("unlimited", bob_, 13);
  const auto gone_link = link("unlimited", gone_, 14);

  // Compared as text, so key order and spacing must match marshal_json exactly. It reflects ann's
  // role: codes 4 and 64, no groups and no super user.
  const std::string ann_manager =
      R"({"has_access_codes":[4,64],"user_id":)" + std::to_string(ann_) + R"(,"groups_id":[],"is_super_user":false})";
  // User and status are separate because a link can be recognised and still be refused. An empty
  // access means the JSON is not checked for that case.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t user;  // 0: nobody
    int status;          // of the authorization step
    std::string access = "";
  } cases[] = {
      {"session bearer", {{"Authorization", "Bearer " + ann_session}}, ann_, 0, ann_manager},
      {"changed signature byte", {{"Authorization", "Bearer " + forged}}, 0, 401},
      {"alg none", {{"Authorization", "Bearer " + none}}, 0, 401},
      {"alg RS256", {{"Authorization", "Bearer " + rs256}}, 0, 401},
      {"signed, no session", {{"Authorization", "Bearer " + no_session}}, 0, 401},
      {"HS512 under the key with a session", {{"Authorization", "Bearer " + hs512}}, ann_, 0, ann_manager},
      {"HS512 under the key, no session", {{"Authorization", "Bearer " + hs512_dead}}, 0, 401},
      {"HS512 under another key", {{"Authorization", "Bearer " + hs512_other_key}}, 0, 401},
      {"deleted user's session", {{"Authorization", "Bearer " + gone_session}}, 0, 401},
      {"api token", {{"Authorization", "Token ann-api-token"}}, ann_, 0, ann_manager},
      {"api token, lower-case word", {{"Authorization", "token ann-api-token"}}, 0, 401},
      {"api token, Bearer word", {{"Authorization", "Bearer ann-api-token"}}, 0, 401},
      {"api token, three parts", {{"Authorization", "Token ann-api-token x"}}, 0, 401},
      {"api token, two spaces", {{"Authorization", "Token  ann-api-token"}}, 0, 401},
      {"api token of a deleted user", {{"Authorization", "Token gone-api-token"}}, 0, 401},
      {"api token digest itself", {{"Authorization", "Token " + ApiTokenDigest("ann-api-token")}}, 0, 401},
      {"empty api token", {{"Authorization", "Token "}}, 0, 401},
      {"backend user, share hash only", {{"Authorization-Backend", "user"}, {"Shared-Hash", unlimited.Hash}}, 0, 401},
      {"backend userShared, session only",
       {{"Authorization-Backend", "userShared"}, {"Authorization", "Bearer " + ann_session}},
       0,
       401},
      {"backend unknown", {{"Authorization-Backend", "admin"}, {"Authorization", "Bearer " + ann_session}}, 0, 401},
      {"backend user",
       {{"Authorization-Backend", "user"}, {"Authorization", "Token ann-api-token"}},
       ann_,
       0,
       ann_manager},
      {"share token in the session header", {{"Authorization", "Bearer " + own_token}}, 0, 401},
      {"share token in the session cookie", {{"Cookie", "token=" + own_token}}, 0, 401},
      // The link's snapshot, narrowed to what ann holds in "dashboard" now: 128 and super user go.
      {"unlimited by header",
       {{"Shared-Hash", unlimited.Hash}},
       ann_,
       0,
       R"({"has_access_codes":[4,64],"user_id":)" + std::to_string(ann_) + R"(,"groups_id":[],"is_super_user":false})"},
      {"unlimited by cookie", {{"Cookie", "shared-hash=" + unlimited.Hash}}, ann_, 0},
      {"empty shared-hash cookie", {{"Cookie", "shared-hash="}}, 0, 401},
      {"unknown hash", {{"Shared-Hash", "00000000-0000-4000-8000-000000000000"}}, 0, 401},
      {"password link without token", {{"Shared-Hash", password.Hash}}, ann_, 401},
      {"password link with its token",
       {{"Shared-Hash", password.Hash}, {"Shared-Authorization", "Bearer " + own_token}},
       ann_,
       0},
      {"password link, token in cookie",
       {{"Shared-Hash", password.Hash}, {"Cookie", "shared-access-token=" + own_token}},
       ann_,
       0},
      {"password link, another link's token",
       {{"Shared-Hash", password.Hash}, {"Shared-Authorization", "Bearer " + other_token}},
       ann_,
       401},
      {"password link, session token as share token",
       {{"Shared-Hash", password.Hash}, {"Shared-Authorization", "Bearer " + ann_session}},
       ann_,
       401},
      // bob holds no role: a link cannot give more than its owner has now.
      {"role-less owner's link",
       {{"Shared-Hash", bob_link.Hash}},
       bob_,
       0,
       R"({"has_access_codes":[],"user_id":)" + std::to_string(bob_) + R"(,"groups_id":[],"is_super_user":false})"},
      {"deleted owner's link", {{"Shared-Hash", gone_link.Hash}}, 0, 401},
  };
  for (const auto& c : cases) {
    auto o = run(c.headers);
    EXPECT_EQ(o.user, c.user) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name << " " << o.body;
    // Holds each refusal in the table to the same body, whatever its cause.
    if (c.status == 401) {
      EXPECT_EQ(o.body, R"({"code":0,"message":"Unauthorized"})") << c.name;
    }
    if (!c.access.empty()) {
      EXPECT_EQ(o.access, c.access) << c.name;
    }
  }
  // A share visitor passes GET only; a session token's claim alone decides the user.
  EXPECT_EQ(run({{"Shared-Hash", unlimited.Hash}}, "POST").status, 401);
  EXPECT_NE(jwt_->JWTExtractUserId(ann_session).value_or(0), bob_);
}

// Shows that an expired link is told apart from an unknown one: the answer is 400 and not 401.
TEST_F(Chain, ExpiredTimeLimitLinkAnswers400) {
  const auto limited = link("timeLimit", ann_, 20);
  // The link has to pass first, or the refusal after the clock moves would prove nothing about
  // expiry.
  EXPECT_EQ(run({{"Shared-Hash", limited.Hash}}).status, 0);
  // The link's end time is five minutes after creation on the injected clock; the check reads the same clock.
  clock_->advance(std::chrono::minutes(5));
  // The clock has moved by exactly the link's five minutes. AuthorizeShared refuses when the
  // remaining time is zero or less, so the end moment itself already counts as expired.
  auto o = run({{"Shared-Hash", limited.Hash}});
  EXPECT_EQ(o.status, 400);
  EXPECT_NE(o.body.find(R"("code":"bad request")"), std::string::npos) << o.body;
}

}  // namespace
}  // namespace manager::api::http::middleware::auth_backends
