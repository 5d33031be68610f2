/*
 * Drives the password handlers against a freshly migrated Postgres test database and two Redis
 * databases, with no server or routing in between. Fixture tests build a Handler with make(),
 * which joins the real use cases to the fixture's stores, and send requests through call(), which
 * fills a Context by hand. They then look behind the answer: alive() asks the session store,
 * stored_code() reads the reset code from Redis, and audits_ collects the audit records. SetUp
 * runs before each of them, so they all start from the one user ann with the password s3cret-pass.
 * The cookie test at the end uses only the authentication middleware.
 */
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"

namespace manager::api::http::client_api::auth {
namespace {

namespace mm = ::manager::internal::migrations;
namespace repo_db = ::db_connector::tx;
namespace uc = ::manager::internal::use_cases::auth_use_cases;
namespace reset = ::manager::internal::cache::reset_token_cache;

// What a test can observe of one response; cookie is the Set-Cookie header and stays empty when
// the handler sets none.
struct Answer {
  int status = 0;
  std::string body;
  std::string cookie;
  // Exceptions are off, so a body that is not JSON gives a discarded value instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request as the handler sees it. client_ip and https are put straight on the context, in
// place of what the middleware would work out.
struct Call {
  std::string method;
  std::string body;
  std::string bearer;
  std::string client_ip;
  bool https;
};
// A JSON POST over plain HTTP. The address matters because failures are counted per client: calls
// that leave it out share one counter.
Call B(std::string body, std::string ip = "192.0.2.10") {
  return Call{"POST", std::move(body), "", std::move(ip), false};
}
// Log-out takes its token from the Authorization header here, not from a cookie.
Call Out(std::string bearer) { return Call{"GET", "", std::move(bearer), "192.0.2.10", false}; }

// tokens_ holds the sessions; general_ holds reset codes, failure counters and OpenID states.
// Handlers built within one test share these stores, so state carries over from one to the next.
class PasswordLogIn : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    // Hashed with the manager's own helper, so that log-in can verify the row inserted below.
    auto hash = *::manager::internal::helpers::HashPassword("s3cret-pass");
    ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                            "INSERT INTO app_users (username, email, password_hash, auth_method) VALUES ('ann', "
                            "'ann@example.org', ?, 'api')",
                            {hash}));
    // The same service signs for the handlers and verifies in alive(), so a token signed with
    // another key fails in both.
    jwt_ = ::manager::internal::tools::jwt_service::NewJWTService("0123456789abcdef0123456789abcdef-test");
    sessions_ = ::manager::internal::repository::token_repo::NewTokenRepository(tokens_.client(),
                                                                                ::tools::logging::new_logger());
    users_ = ::manager::internal::repository::users_repo::NewUsersRepo(repo_db::NewDBExtractor(pg_.pool()));
    reset::Limits limits;
    // Low enough for ResetByCode to reach the cut-off with three wrong codes.
    limits.max_failures_per_client = 3;
    codes_ = reset::NewCache(general_.client(), limits);
  }

  // The defaults give the password method switched on and no limit on log-in guesses; a test
  // passes only what it is about.
  Handler make(Settings s = {}, uc::Settings us = {},
               std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> limit = nullptr) {
    uc::Deps ud{{jwt_, sessions_}, users_, repo_db::NewDBExtractor(pg_.pool()), codes_};
    // The empty braces after the audit callback leave get_user unset, so Logout reads the user
    // through users_.
    Deps d{::tools::rest_service::NewRestService(),
           uc::NewUseCase(ud, us),
           jwt_,
           users_,
           [this](const ::tools::platform::Ctx&, const std::string& action,
                  const std::vector<::tools::logging::user_logger::AuditParam>&,
                  const ::manager::internal::models::Users& u) {
             std::lock_guard l(audits_mu_);  // log-ins run at once in some tests
             audits_.push_back(action + " " + u.Username);
           },
           {},
           std::move(limit)};
    return Handler(d, s);
  }

  // Takes the route as a member pointer, so one helper serves them all. The handler writes into
  // res through the context, which is why the answer is read only after the call.
  Answer call(const Handler& h, void (Handler::*op)(::tools::http::Context&) const, const Call& in) {
    ::tools::http::Request req;
    ::tools::http::Response res;
    req.method = in.method;
    req.body = in.body;
    req.headers.add("Content-Type", "application/json");
    // An empty bearer sends no header at all, which is a different case from sending a bad token.
    if (!in.bearer.empty()) req.headers.add("Authorization", "Bearer " + in.bearer);
    ::tools::http::Context c(req, res, ::tools::platform::Ctx());
    c.set_client_ip(in.client_ip);
    // The key is set only for HTTPS; a plain request leaves it absent, as the cookie code must
    // cope with.
    if (in.https) c.set(middleware::kRequestHttpsKey, true);
    (h.*op)(c);
    return {res.status, res.body, std::string(res.headers.get("Set-Cookie"))};
  }
  Answer login(const Handler& h, const std::string& body, bool https = false) {
    Call in = B(body);
    in.https = https;
    return call(h, &Handler::LoginStandard, in);
  }
  // Every key and value of both Redis databases.
  std::map<std::string, std::string> redis_contents() {
    std::map<std::string, std::string> out;
    for (auto* db : {&tokens_, &general_}) {
      auto keys = db->client()->command(::tools::testing::test_ctx(), {"KEYS", "*"});
      // A key that disappears between KEYS and GET is kept with an empty value.
      for (const auto& k : keys->elements)
        out[k.str] = db->client()->get(::tools::testing::test_ctx(), k.str)->value_or("");
    }
    return out;
  }
  // True when the token is the live session of the user it was signed for.
  bool alive(const std::string& token) {
    auto id = jwt_->JWTExtractUserId(token);
    // Both parts are needed: a token replaced by a later log-in still verifies by its signature,
    // but the store no longer holds it.
    return id && sessions_->IsSessionExists(::tools::testing::test_ctx(), token, *id);
  }
  // The code the manager stored for the user (it sends it nowhere).
  std::string stored_code() {
    // Reads the per-user pointer, whose value is the code itself. Taking the first match is enough
    // because ann is the only user; no key gives an empty string.
    auto keys = general_.client()->command(::tools::testing::test_ctx(), {"KEYS", "reset-password-user:*"});
    if (!keys || keys->elements.empty()) return "";
    auto v = general_.client()->get(::tools::testing::test_ctx(), keys->elements[0].str);
    return v && *v ? **v : "";
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb tokens_, general_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt_;
  std::shared_ptr<::manager::internal::repository::token_repo::Interface> sessions_;
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users_;
  std::shared_ptr<reset::Interface> codes_;
  // Guards only the writes in the audit callback; tests read audits_ once their requests have
  // finished.
  std::mutex audits_mu_;
  std::vector<std::string> audits_;
};

TEST_F(PasswordLogIn, LogInLogOutAndWrongCredentials) {
  uc::Settings us;
  // Two different lifetimes, 30 minutes and 7 days, so Max-Age shows which of them was applied.
  us.session_lifetime = std::chrono::seconds(1800);
  us.remember_lifetime = std::chrono::seconds(604800);
  Handler h = make({}, us);

  // Both fields are padded on purpose: the trim rule of RequestLogin turns " ann " into "ann"
  // before the look-up.
  auto ok = login(h, R"({"username":" ann ","password":" s3cret-pass "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.json();
  const std::string token = j["access_token"];
  EXPECT_EQ(j["token_type"], "");
  EXPECT_EQ(j["row"]["username"], "ann");
  // The row is the user record itself, so this guards against the hash going out with it.
  EXPECT_FALSE(j["row"].contains("password_hash"));
  EXPECT_EQ(ok.cookie, "token=" + token + "; Path=/; Max-Age=1800; HttpOnly; SameSite=Lax");
  EXPECT_TRUE(alive(token));

  // Remembered and over HTTPS at once, so one cookie shows both the long lifetime and Secure.
  auto remembered = login(h, R"({"username":"ann","password":"s3cret-pass","is_remember":true})", true);
  EXPECT_NE(remembered.cookie.find("Max-Age=604800; HttpOnly; Secure; SameSite=Lax"), std::string::npos)
      << remembered.cookie;
  const std::string second = remembered.json()["access_token"];
  // A new log-in ends the earlier session.
  EXPECT_FALSE(alive(token));
  EXPECT_TRUE(alive(second));

  // Wrong password and unknown user: the same answer.
  auto wrong = login(h, R"({"username":"ann","password":"nope-nope"})");
  auto unknown = login(h, R"({"username":"nobody","password":"s3cret-pass"})");
  EXPECT_EQ(wrong.status, 401);
  // Equal bodies, not just equal statuses: a difference would tell a caller which user names
  // exist.
  EXPECT_EQ(wrong.body, unknown.body);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_NE(wrong.body.find("Wrong credentials"), std::string::npos) << wrong.body;
  EXPECT_EQ(login(h, "not json").status, 400);

  // Log-out ends the session and clears the cookie; a second log-out fails.
  auto out = call(h, &Handler::Logout, Out(second));
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.cookie, "token=deleted; Path=/; Max-Age=0; HttpOnly");
  EXPECT_FALSE(alive(second));
  // The token still verifies, so the refusal comes from the session store, and the second try adds
  // no audit record.
  auto again = call(h, &Handler::Logout, Out(second));
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("Fail to logout"), std::string::npos) << again.body;
  // Five log-ins and two log-outs were sent, but only the three that succeeded are recorded.
  EXPECT_EQ(audits_, (std::vector<std::string>{"Login ann", "Login ann", "Logout ann"}));
}

TEST_F(PasswordLogIn, TwoLogInsAtOnceLeaveOneLiveSession) {
  Handler h = make();
  std::vector<std::string> tokens(8);
  {
    // The threads join when this vector is destroyed at the end of the block, so tokens is
    // complete before it is read below.
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < tokens.size(); ++i) {
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; i is captured by value because the loop goes on changing it.
      ts.emplace_back(
          [&, i] { tokens[i] = login(h, R"({"username":"ann","password":"s3cret-pass"})").json()["access_token"]; });
    }
  }
  int live = 0;
  for (const auto& t : tokens) live += alive(t) ? 1 : 0;
  // More than one would mean that a log-in missed a session it had to end; none would mean that
  // the log-ins had ended each other's.
  EXPECT_EQ(live, 1);
}

TEST_F(PasswordLogIn, SwitchedOffPasswordMethodRefusesThePasswordRoutes) {
  Settings s;
  s.api_method_active = false;
  Handler h = make(s);
  // The credentials are correct, so the 403 can come only from the switch.
  auto a = login(h, R"({"username":"ann","password":"s3cret-pass"})");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_TRUE(a.cookie.empty());
  EXPECT_EQ(call(h, &Handler::ResendPassword, B(R"({"username":"ann"})")).status, 403);
  EXPECT_EQ(call(h, &Handler::ChangePassword, B(R"({"code":"abcdef","password":"n3wpass"})")).status, 403);
}

TEST_F(PasswordLogIn, ResetByCode) {
  Handler h = make();
  // Kept until the password change below, which must end this session.
  auto before = login(h, R"({"username":"ann","password":"s3cret-pass"})").json()["access_token"].get<std::string>();

  // Unknown name, missing name.
  auto unknown = call(h, &Handler::ResendPassword, B(R"({"username":"nobody"})", "198.51.100.1"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["message"], "Invalidate username");
  auto missing = call(h, &Handler::ResendPassword, B(R"({})"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["errors"]["username"]["key"], "required") << missing.body;

  // By e-mail, then by name: the newer code replaces the older one.
  ASSERT_EQ(call(h, &Handler::ResendPassword, B(R"({"username":"ann@example.org"})")).body, "{}");
  const std::string first = stored_code();
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(call(h, &Handler::ResendPassword, B(R"({"username":"ann"})")).status, 200);
  // Read again after the second request, because the pointer now names the newer code.
  const std::string code = stored_code();
  ASSERT_NE(code, first);
  // The raw strings are split around the code, giving {"code":"<code>","password":"n3wpass"}. This
  // is the default address's first failure out of the three allowed.
  auto old = call(h, &Handler::ChangePassword, B(R"({"code":")" + first + R"(","password":"n3wpass"})"));
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.json()["message"], "auth_use_cases useCase ChangePassword Get failed");
  // The code is the field at fault; the store's own wording stays out of the answer.
  EXPECT_EQ(old.json()["errors"]["code"]["key"], "invalid") << old.body;
  EXPECT_EQ(old.body.find("redis"), std::string::npos) << old.body;

  // A weak or empty password is refused and leaves the code usable.
  for (const char* weak : {"", "   ", "abc", "with space", "n3w-pass"}) {
    auto w =
        call(h, &Handler::ChangePassword, B(nlohmann::json{{"code", code}, {"password", weak}}.dump(), "192.0.2.99"));
    EXPECT_EQ(w.status, 400) << weak;
    EXPECT_EQ(w.json()["code"], "validation error") << weak << w.body;
  }

  // The code works once; the token it returns is a live session and the earlier one ended.
  auto changed = call(h, &Handler::ChangePassword, B(R"({"code":")" + code + R"(","password":" n3wpass "})"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string token = changed.json()["token"];
  EXPECT_TRUE(alive(token));
  EXPECT_FALSE(alive(before));
  EXPECT_TRUE(changed.cookie.empty());
  // The per-user pointer must go together with the code.
  EXPECT_EQ(stored_code(), "");
  EXPECT_EQ(call(h, &Handler::ChangePassword, B(R"({"code":")" + code + R"(","password":"0therpass"})")).status, 400);
  EXPECT_EQ(login(h, R"({"username":"ann","password":"n3wpass"})").status, 200);
  EXPECT_EQ(login(h, R"({"username":"ann","password":"s3cret-pass"})").status, 401);
  // The refused log-in just above wrote nothing, so the last record belongs to the successful one
  // before it.
  EXPECT_EQ(audits_.back(), "Login ann");

  // Wrong codes from one address are cut off (limit 3 here); another address still gets through.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(h, &Handler::ChangePassword, B(R"({"code":"zzzzzz","password":"n3wpass"})", "203.0.113.5")).status,
              400);
  }
  ASSERT_EQ(call(h, &Handler::ResendPassword, B(R"({"username":"ann"})")).status, 200);
  const std::string fresh = stored_code();
  // The code is correct, so the 429 shows that the address is judged before the code is. The
  // refusal must not use the code up, since the next call still needs it.
  auto cut = call(h, &Handler::ChangePassword, B(R"({"code":")" + fresh + R"(","password":"n3wpass"})", "203.0.113.5"));
  EXPECT_EQ(cut.status, 429) << cut.body;
  // The default address has at most two failures, the replaced code and the used one, which is
  // below the limit of three.
  EXPECT_EQ(call(h, &Handler::ChangePassword, B(R"({"code":")" + fresh + R"(","password":"n3wpass2"})")).status, 200);
  // Reset requests for one user are limited too.
  int last = 0;
  // Only the last status is checked, so the test does not fix at which request the limit sets in.
  for (int i = 0; i < 6; ++i) last = call(h, &Handler::ResendPassword, B(R"({"username":"ann"})")).status;
  EXPECT_EQ(last, 429);
}

// Whatever a client sends as a reset code, a session token or an OpenID state, it reaches no key of another
// kind: every key the manager keeps here and every value it holds, tried as each, is refused and changes
// nothing (but the refusing address's own failure counter).
TEST_F(PasswordLogIn, ClientTextReachesNoOtherKindOfKey) {
  Handler h = make();
  // States share general_ with the reset codes, so only the key names keep the two kinds apart.
  auto states = ::manager::internal::cache::openid_state_cache::NewCache(general_.client());
  const auto ann = *users_->GetByName(::tools::platform::Ctx(), "ann");
  const std::string ann_id = std::to_string(ann.user.Base.Id);
  const std::string token = login(h, R"({"username":"ann","password":"s3cret-pass"})").json()["access_token"];
  ASSERT_TRUE(alive(token));
  ASSERT_EQ(call(h, &Handler::ResendPassword, B(R"({"username":"ann"})")).status, 200);
  const std::string code = stored_code();
  // A deliberate failure, so that the snapshot also holds a per-client counter to try as client
  // text.
  ASSERT_EQ(call(h, &Handler::ChangePassword, B(R"({"code":"nope","password":"n3wpass"})", "198.51.100.7")).status,
            400);
  const std::string state = "Zm9yLXRoZS1zdGF0ZS1rZX";
  states->SetSessionData(::tools::testing::test_ctx(), state, "nonce-1");
  // A live session whose token was signed with another key.
  const std::string foreign =
      *::manager::internal::tools::jwt_service::NewJWTService("another-key-another-key-another-key")
           ->JWTCreateUserToken(ann.user.Base.Id);
  // The foreign token is really in the session store, so log-out has to refuse it for its
  // signature and not for a missing session. It sits under another log-in name, which leaves ann's
  // own session live.
  ASSERT_TRUE(sessions_->ReplaceSession(::tools::testing::test_ctx(), ann.user.Base.Id, "mallory", foreign,
                                        std::chrono::seconds(600)));

  const auto before = redis_contents();
  ASSERT_GE(before.size(), 8u);  // session, name, foreign session and name, code, pointer, two counters, state
  // Shapes a client could build from a known user id, address or state, besides those cut from the
  // real keys below.
  std::set<std::string> texts = {"ann",
                                 ann_id,
                                 "user:" + ann_id,
                                 "user-" + ann_id,
                                 "attempts-user:" + ann_id,
                                 "attempts-client:198.51.100.7",
                                 "client:198.51.100.7",
                                 "state:" + state};
  for (const auto& [key, value] : before) {
    texts.insert(key);
    texts.insert(value);
    // Adds each tail after a separator: "reset-password-user:7" gives "password-user:7", "user:7"
    // and "7". A look-up that puts a prefix before the client's text could be led to another kind
    // of key by such a tail.
    for (std::size_t p = key.find_first_of(":-"); p != std::string::npos; p = key.find_first_of(":-", p + 1))
      texts.insert(key.substr(p + 1));
  }
  // An empty value or a key ending in a separator would leave this entry, and as a bearer it would
  // send no header.
  texts.erase("");
  // The refusing addresses (10.1.x.y) count their failures; nothing else may change.
  auto unchanged = [&] {
    auto now = redis_contents();
    std::erase_if(now, [](const auto& kv) { return kv.first.starts_with("reset-password-attempts:client:10.1."); });
    return now == before;
  };
  int n = 0;
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const std::string ip = "10.1." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1);
    ++n;
    // Each text is left out of the one check where it is genuine: the real code would change the
    // password, the real token would end the session and the real state would be found.
    if (t != code) {
      auto r = call(h, &Handler::ChangePassword, B(nlohmann::json{{"code", t}, {"password", "n3wpass"}}.dump(), ip));
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_TRUE(unchanged());
    }
    if (t != token) {
      auto r = call(h, &Handler::Logout, Out(t));
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_TRUE(unchanged());
    }
    if (t != state) {
      // Asked of the cache directly, as no handler here takes a state.
      EXPECT_FALSE(states->GetSessionData(::tools::testing::test_ctx(), t));
      EXPECT_TRUE(unchanged());
    }
  }
  EXPECT_TRUE(alive(token));
  EXPECT_EQ(login(h, R"({"username":"ann","password":"s3cret-pass"})").status, 200) << "the password is unchanged";
}

// Password guesses are counted per user name and per client address: past either limit the route answers
// 429 without trying, and writes the audit record; a good log-in clears the name's count.
TEST_F(PasswordLogIn, GuessesAreCutOffPerNameAndPerAddress) {
  namespace ll = ::manager::internal::cache::login_limit_cache;
  std::vector<std::string> refused;
  // Three failures per name and five per address. The callback runs for refused attempts and notes
  // them in refused.
  auto limit = ll::NewCache(
      general_.client(), {3, 5, std::chrono::seconds(60)},
      [&](const ::tools::platform::Ctx&, std::string_view method, const std::string& name, const std::string& client) {
        refused.push_back(std::string(method) + " " + name + " " + client);
      });
  Handler h = make({}, {}, limit);
  auto attempt = [&](const std::string& name, const std::string& password, const std::string& ip) {
    return call(h, &Handler::LoginStandard, B(nlohmann::json{{"username", name}, {"password", password}}.dump(), ip));
  };
  int ip = 0;
  // A new address on each call keeps every address at a single failure, so only the count per name
  // can cut off.
  auto fresh_ip = [&] { return "192.0.2." + std::to_string(++ip); };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(attempt("ann", "wrong-pass", fresh_ip()).status, 401);
  EXPECT_EQ(attempt("ann", "s3cret-pass", fresh_ip()).status, 200);
  // These three pass only because the good log-in cleared the name's two failures. Had they
  // stayed, the first here would be the third and the next would already get 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("ann", "wrong-pass", fresh_ip()).status, 401) << i;
  const std::string last_ip = fresh_ip();
  // The password is right, so the 429 shows that it was never tried.
  auto cut = attempt("ann", "s3cret-pass", last_ip);
  EXPECT_EQ(cut.status, 429) << cut.body;
  EXPECT_TRUE(cut.cookie.empty());
  // One entry only: the earlier attempts were let through to the log-in. last_ip is the seventh
  // address handed out, 192.0.2.7.
  EXPECT_EQ(refused, (std::vector<std::string>{"api ann " + last_ip}));
  EXPECT_EQ(attempt("bob", "wrong-pass", fresh_ip()).status, 401) << "another name is not cut off";

  // One address guessing many names.
  const std::string guesser = "198.51.100.20";
  // Five names with one failure each: no name comes near its limit, while the address reaches its
  // own.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("name" + std::to_string(i), "x", guesser).status, 401) << i;
  EXPECT_EQ(attempt("name9", "x", guesser).status, 429);
  // The same name from another address is tried again, so it was the address that was cut off
  // above.
  EXPECT_EQ(attempt("name9", "x", fresh_ip()).status, 401);
  // The counters' keys hold no client text.
  auto keys = general_.client()->command(::tools::testing::test_ctx(), {"KEYS", "login-failures:*"});
  for (const auto& k : keys->elements) {
    EXPECT_EQ(k.str.find("ann"), std::string::npos) << k.str;
    EXPECT_EQ(k.str.find("198.51"), std::string::npos) << k.str;
  }
}

TEST(SessionCookie, SecureOnlyForHttpsThroughATrustedProxy) {
  // Only peers in the loopback range may state the scheme through X-Forwarded-Proto.
  auto proxies = *::tools::http::TrustedProxies::parse({"127.0.0.0/8"});
  middleware::Authentication authn({}, proxies);
  auto cookie_for = [&](const std::string& peer, const std::string& proto) {
    ::tools::http::Request req;
    ::tools::http::Response res;
    req.remote_address = peer;
    if (!proto.empty()) req.headers.add("X-Forwarded-Proto", proto);
    ::tools::http::Context c(req, res, ::tools::platform::Ctx());
    // Must come before the cookie is written, since this is what puts the HTTPS flag on the
    // context.
    authn.Handle(c);
    setAuthSessionCookie(c, "t", std::chrono::seconds(5));
    return std::string(res.headers.get("Set-Cookie"));
  };
  EXPECT_EQ(cookie_for("127.0.0.1:5000", "https"), "token=t; Path=/; Max-Age=5; HttpOnly; Secure; SameSite=Lax");
  // The scheme is compared without regard to case.
  EXPECT_EQ(cookie_for("127.0.0.1:5000", "HTTPS"), "token=t; Path=/; Max-Age=5; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(cookie_for("127.0.0.1:5000", "http"), "token=t; Path=/; Max-Age=5; HttpOnly; SameSite=Lax");
  // The peer is outside the listed range, so its header is ignored and the cookie goes out without
  // Secure.
  EXPECT_EQ(cookie_for("192.0.2.7:5000", "https"), "token=t; Path=/; Max-Age=5; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace manager::api::http::client_api::auth
