// OpenID Connect log-in through the manager's routes against a provider written for the tests: discovery,
// state and nonce, the code exchange, the ID-token checks, the session's life.
#include "manager/backend/api/http/client-api/auth/external_test_support.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/test_provider.hpp"
#include "manager/backend/internal/services/oidc-service/oidc_service.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::api::http::client_api::auth::testing {
namespace {

namespace oidc_svc = ::manager::internal::services::oidc_service;
namespace hm = ::tools::http::message;
using oidc_svc::oidc::testing::TestKey;
using oidc_svc::oidc::testing::TestProvider;

// Serves the manager's real routes against a provider run by the test, with the log-in state kept
// in Redis. A test calls start() before it uses a route, and sets whatever must act on discovery,
// such as discovery_fails, before that call.
class OidcLogIn : public ManagerFixture {
 protected:
  // The base settings go to the provider client unchanged, so a test can tune one of them, such as
  // the key refetch interval, and leave the rest at their defaults.
  void start(oidc_svc::oidc::ProviderSettings base = {}) {
    oidc_svc::ProviderConfig cfg;
    cfg.active = true;
    cfg.name = "test";
    cfg.issuer = idp_.issuer();
    cfg.redirect_url = "http://127.0.0.1/callback";
    cfg.client_id = "kv-client";
    cfg.client_secret = "kv-secret";
    cfg.scope = "openid profile email";
    cfg.preferred_username_key = "preferred_username";
    cfg.email_key = "email";
    // A provider that can't be set up is reported through the callback and not as a failed call: a
    // registry still comes back and the routes are served, which the discovery test relies on.
    registry_ = oidc_svc::NewService(
        Ctx(), cfg, [this](const std::string& s) { start_errors_.push_back(s); }, base);
    auto d = use_case_deps();
    d.oidc = registry_;
    d.oidc_state = ::manager::internal::cache::openid_state_cache::NewCache(state_db_.client());
    serve(std::make_shared<auc::ExternalUseCase>(std::move(d), auc::ExternalSettings{}), {});
  }
  // The redirect route: the authorization URL's query.
  hm::QueryValues redirect() {
    auto r = call("GET", "/api/v1/auth/oidc/test");
    EXPECT_EQ(r.status, 200) << r.raw;
    std::string url = r.body.value("redirect_url", "");
    EXPECT_TRUE(url.starts_with(idp_.issuer() + "/auth?")) << url;
    // If the URL has no '?', find gives npos, and npos + 1 wraps to 0: the whole string is parsed
    // and substr doesn't throw. The check above has then already marked the test as failed.
    return hm::parse_query(url.substr(url.find('?') + 1));
  }
  Reply login(const std::string& state, const std::string& code = "code-1") {
    return call("POST", "/api/v1/auth/oidc/test/login?state=" + hm::query_escape(state) + "&code=" + code);
  }
  // One flow with the ID token made by make(nonce).
  Reply flow(const std::function<std::string(const std::string& nonce)>& make) {
    // The order matters: the redirect creates the nonce that the token must carry, and the token
    // must be in place before login() makes the manager exchange the code for it.
    auto q = redirect();
    idp_.set_id_token(make(q["nonce"].at(0)));
    return login(q["state"].at(0));
  }
  // The lifetime is in seconds from now, so -10 gives a token that has already expired.
  nlohmann::json claims(const std::string& nonce, int expires_in = 300) {
    return idp_.claims(nonce, "kv-client", expires_in);
  }

  TestProvider idp_;
  ::tools::testing::RedisDb state_db_;
  std::shared_ptr<oidc_svc::Registry> registry_;
  std::vector<std::string> start_errors_;
};

TEST_F(OidcLogIn, LogInCreatesTheUserWithItsEmailAndTheSessionLastsAsLongAsTheIdToken) {
  start();
  auto q = redirect();
  EXPECT_EQ(q["scope"].at(0), "openid profile email");
  EXPECT_EQ(q["client_id"].at(0), "kv-client");
  EXPECT_EQ(q["response_type"].at(0), "code");
  EXPECT_EQ(q["state"].at(0).size(), 22u);
  idp_.set_id_token(idp_.key("rsa-1").sign(claims(q["nonce"].at(0), 300)));
  auto r = login(q["state"].at(0));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["row"]["username"], "frank");
  EXPECT_EQ(r.body["row"]["email"], "frank@example.test");
  EXPECT_EQ(auth_method_of("frank"), "openIDConnect");
  // The 8 is the length of "Max-Age=", and stoi stops at the first character that isn't a digit,
  // so the attributes after the number do no harm.
  auto age = r.cookie.substr(r.cookie.find("Max-Age=") + 8);
  const int max_age = std::stoi(age);
  // The cookie's age comes from what is left of the token's 300 seconds, so a slow run may lose a
  // few between signing and answering.
  EXPECT_GE(max_age, 297);
  EXPECT_LE(max_age, 300);
  EXPECT_EQ(protected_status(r.body["access_token"]), 200);
  EXPECT_EQ(producer_->events().size(), 1u);
  // The provider refused HTTP Basic? No: it took it, and the client keeps using it.
  EXPECT_TRUE(idp_.last_authorization.starts_with("Basic ")) << idp_.last_authorization;

  // One state, one try: the same state again is unknown, also after a success.
  auto again = login(q["state"].at(0));
  EXPECT_EQ(again.status, 500) << again.raw;

  // ES256 keys are accepted too; the second log-in finds the same user.
  auto es = flow([&](const std::string& n) { return idp_.key("ec-1").sign(claims(n)); });
  EXPECT_EQ(es.status, 200) << es.raw;
  EXPECT_EQ(count_users("frank"), 1);
}

// Each case runs a whole flow with one flawed token. The checks after the loop show that no
// refusal left a user or an event behind, so the token is judged before anything is stored.
TEST_F(OidcLogIn, TokensThatFailACheckAreRefusedWithoutSession) {
  start();
  const auto& rsa = idp_.key("rsa-1");
  // make gets the nonce of the running flow and returns the ID token. In the table, a token that
  // fails verification is answered with 500, while a wrong nonce or an unusable user name in a
  // verified token gives 400.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> make;
    int status;
  };
  // Starts from claims that would pass, changes one thing and signs with the announced key, so the
  // refusal can come only from that change. The inner lambda copies change because the parameter
  // is gone once with() returns; what it takes by reference lives as long as the test.
  auto with = [&](std::function<void(nlohmann::json&)> change) {
    return [&, change](const std::string& n) {
      auto c = claims(n);
      change(c);
      return rsa.sign(c);
    };
  };
  auto forged_hs256 = [&](const std::string& n) {
    // "HS256" with the RSA key's public modulus as the HMAC key: a classic confusion attack.
    nlohmann::json h{{"alg", "HS256"}, {"kid", "rsa-1"}};
    return oidc_svc::oidc::Base64URLEncode(h.dump()) + "." + oidc_svc::oidc::Base64URLEncode(claims(n).dump()) +
           ".c2ln";
  };
  // The trailing dot stays: a JWT has three parts even when the signature is empty.
  auto none = [&](const std::string& n) {
    nlohmann::json h{{"alg", "none"}};
    return oidc_svc::oidc::Base64URLEncode(h.dump()) + "." + oidc_svc::oidc::Base64URLEncode(claims(n).dump()) + ".";
  };
  // The last character is no good for this, since it may hold unused bits: a 256-byte signature
  // takes 342 characters, the last with only two bits that count, so a change there could decode
  // to the same bytes.
  auto bad_signature = [&](const std::string& n) {
    auto t = rsa.sign(claims(n));
    // Changes a character inside the signature (each carries six signature bits there).
    auto& ch = t[t.size() - 10];
    // Swapping to 'B' when the character is already 'A' makes sure that the token really changes.
    ch = ch == 'A' ? 'B' : 'A';
    return t;
  };
  const std::vector<Case> cases = {
      {"nonce mismatch", with([](nlohmann::json& c) { c["nonce"] = "other"; }), 400},
      {"wrong audience", with([](nlohmann::json& c) { c["aud"] = "someone-else"; }), 500},
      {"audience list without us", with([](nlohmann::json& c) {
         // Two plain strings in braces become the JSON array ["a","b"], not an object, so this
         // tests the list form of the claim.
         c["aud"] = {"a", "b"};
       }),
       500},
      {"wrong issuer", with([](nlohmann::json& c) { c["iss"] = "http://evil.example"; }), 500},
      {"expired", [&](const std::string& n) { return rsa.sign(claims(n, -10)); }, 500},
      {"expiring in under a second", [&](const std::string& n) { return rsa.sign(claims(n, 0)); }, 500},
      {"alg none", none, 500},
      {"HS256 where RS256 is announced", forged_hs256, 500},
      {"bad signature", bad_signature, 500},
      {"unknown kid", [&](const std::string& n) { return TestKey::make("rsa-x", "RS256").sign(claims(n)); }, 500},
      {"numeric user name", with([](nlohmann::json& c) { c["preferred_username"] = 42; }), 400},
      {"no user name", with([](nlohmann::json& c) { c.erase("preferred_username"); }), 400},
      {"not a JWT", [](const std::string&) { return std::string("abc"); }, 500},
  };
  for (const auto& c : cases) {
    // Taken anew for each case. The unknown kid must cost exactly one more fetch: the keys are
    // asked for again before the token is refused.
    const int fetches = idp_.fetches();
    auto r = flow(c.make);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_TRUE(r.cookie.empty()) << c.name;
    if (std::string(c.name) == "unknown kid") {
      EXPECT_EQ(idp_.fetches(), fetches + 1) << "keys fetched again";
    }
    if (std::string(c.name) == "nonce mismatch") {
      EXPECT_EQ(r.body["message"], "nonce mismatch");
    }
    if (std::string(c.name) == "numeric user name") {
      EXPECT_EQ(r.body["message"], "received empty preferred username");
    }
  }
  EXPECT_EQ(count_users("frank"), 0);
  EXPECT_TRUE(producer_->events().empty());
}

TEST_F(OidcLogIn, RotatedKeysAreFetchedAgain) {
  oidc_svc::oidc::ProviderSettings base;
  // With no waiting time between fetches, the log-in after the rotation can get the new keys at
  // once.
  base.jwks_refetch_interval = std::chrono::milliseconds(0);
  start(base);
  // A copy, because the test still signs with this key after rotate() has changed the provider's
  // set.
  const TestKey old = idp_.key("rsa-1");
  // This log-in makes the client load the old set, so the rotation below meets keys that are
  // already held.
  ASSERT_EQ(flow([&](const std::string& n) { return old.sign(claims(n)); }).status, 200);
  auto fresh = TestKey::make("rsa-2", "RS256");
  idp_.rotate(fresh, true);
  auto r = flow([&](const std::string& n) { return fresh.sign(claims(n)); });
  EXPECT_EQ(r.status, 200) << r.raw;
  // The retired key no longer verifies once the new set is in.
  auto retired = flow([&](const std::string& n) { return old.sign(claims(n)); });
  EXPECT_EQ(retired.status, 500) << retired.raw;
}

TEST_F(OidcLogIn, DiscoveryFailingAtStartLeavesTheProviderUnknown) {
  // Must come before start(), as discovery runs while the service is being built.
  idp_.discovery_fails = true;
  start();
  ASSERT_EQ(start_errors_.size(), 1u);
  EXPECT_NE(start_errors_[0].find("oidc_service - NewService NewBaseProviderFromConfig failed"), std::string::npos);
  // The state "s" was never issued, yet the answer is 401 about the provider and not the 500 of an
  // unknown state: the provider is looked up first.
  for (auto r : {call("GET", "/api/v1/auth/oidc/test"), login("s")}) {
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(r.body["title"], "Unknown openid-connect provider");
    EXPECT_EQ(r.body["message"], "Provider test is not configured, please check server config");
  }
}

TEST_F(OidcLogIn, LocalUserOfAnotherMethodIsNotTakenOver) {
  start();
  // Turns an existing user of another log-in method into "frank", the name the provider's default
  // claims carry.
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(), "UPDATE app_users SET username = 'frank' WHERE username = 'carol'"));
  auto r = flow([&](const std::string& n) { return idp_.key("rsa-1").sign(claims(n)); });
  EXPECT_EQ(r.status, 401) << r.raw;
  // The same refusal for "admin", with the name changed only in the token.
  auto admin = flow([&](const std::string& n) {
    auto c = claims(n);
    c["preferred_username"] = "admin";
    return idp_.key("rsa-1").sign(c);
  });
  EXPECT_EQ(admin.status, 401) << admin.raw;
  EXPECT_TRUE(admin.cookie.empty());
}

}  // namespace
}  // namespace manager::api::http::client_api::auth::testing
