// The built-in OpenID provider through the manager's routes, driven by a browser with its own cookies and
// by a relying party (the manager's own OpenID Connect log-in pointed at it).
#include "manager/backend/api/http/client-api/auth/external_test_support.hpp"
#include "manager/backend/api/http/client-api/openid/openid.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/test_provider.hpp"
#include "manager/backend/internal/services/oidc-service/oidc_service.hpp"

#include <future>
#include <thread>
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::api::http::client_api::openid {
namespace {

namespace t = ::manager::api::http::client_api::auth::testing;
namespace hm = ::tools::http::message;
namespace hc = ::tools::http_client;
namespace oc = ::manager::internal::cache::openid_cache;
using ::tools::platform::Ctx;

constexpr const char* kSecret = "rp-secret-0123456789";
// Nothing has to listen here: redirects are not followed, and the tests only read this address
// back from Location.
constexpr const char* kCallback = "http://rp.test/cb";

struct Page {
  int status = 0;
  std::string location, body;
};

// A browser: keeps the cookies it is given and sends them back.
class Browser {
 public:
  // The function turns a path on the server into a full address.
  explicit Browser(std::function<std::string(std::string_view)> url) : url_(std::move(url)) {}
  Page go(const std::string& method, std::string target, const std::string& form = "") {
    if (target.starts_with("http://")) target = target.substr(target.find('/', 7));
    hc::Request req;
    req.method = method;
    req.url = url_(target);
    // An empty form means no body and no content type, for a POST as well.
    if (!form.empty()) {
      req.body = form;
      req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    }
    std::string cookie;
    // Every stored cookie goes with every request, joined as "a=1; b=2"; Path and Max-Age are not
    // looked at.
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) req.headers.set("Cookie", cookie);
    // Redirects stay unfollowed so that a test can check each step's status and Location, and
    // choose which browser goes on.
    auto r = ::tools::http::testing::no_redirect_client().Do(Ctx(), req);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    for (const auto& [name, value] : r->headers) {
      // The name is compared exactly, hence the two spellings.
      if (name != "Set-Cookie" && name != "set-cookie") continue;
      auto eq = value.find('='), semi = value.find(';');
      // In "openid_flow=abc; Path=/" the equals sign is at 11 and the semicolon at 15, so 3
      // characters from 12 on are kept. Without a semicolon the count is huge and substr takes the
      // rest.
      cookies_[value.substr(0, eq)] = value.substr(eq + 1, semi - eq - 1);
    }
    return {r->status, std::string(r->headers.get("Location")), r->body};
  }
  // Public so that a test can plant a session cookie. A cookie set again replaces its old value.
  std::map<std::string, std::string> cookies_;

 private:
  std::function<std::string(std::string_view)> url_;
};

std::string form_of(const hm::QueryValues& v) { return hm::encode_query(v); }

// Reads a field's value out of a page, or gives an empty string when the field is not there. The
// name and value attributes must stand side by side in this order.
std::string hidden(const std::string& html, const std::string& name) {
  auto p = html.find("name=\"" + name + "\" value=\"");
  if (p == std::string::npos) return "";
  // Skips the matched text: 6 characters of name=" before the name and 9 of " value=" after it, 15
  // in all.
  p += name.size() + 15;
  std::string v = html.substr(p, html.find('"', p) - p);
  // Undoes the escaping of ampersands alone, which is what a query string in a field needs; other
  // entities stay as they are.
  for (std::string::size_type i; (i = v.find("&amp;")) != std::string::npos;) v.replace(i, 5, "&");
  return v;
}

// Serves the built-in provider next to the manager's own routes, with the flow records in a Redis
// database of the fixture. A test calls start_plain() before it sends requests. The helpers then
// play the browser and the client, which meet only in the code that passes between them.
class BuiltInProvider : public t::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    cache_ = oc::NewCache(flows_.client());
    ::manager::internal::use_cases::openid_use_case::Settings us{"rp", kSecret};
    auto uc = std::make_shared<::manager::internal::use_cases::openid_use_case::UseCase>(cache_, users_, us);
    // Runs when the server is set up, not here, so a limit_ assigned between SetUp and
    // start_plain() still reaches the handler.
    extra_handlers_ = [this, uc](::manager::api::http::testing::ResourceHandlers& h) {
      // Two callbacks are listed so that a test can post one that is allowed in general but is not
      // the flow's own. The external address is empty, so redirects use the host of the request.
      Settings s{"rp", kSecret, {kCallback, "http://rp.test/other"}, "", limit_};
      handler_ = std::make_unique<Handler>(uc, rest_, authentication_, cache_, s);
      h.add(::manager::api::http::bind(*handler_, ::manager::api::http::openid_routes()));
    };
  }
  void start_plain() {
    serve(std::make_shared<t::auc::ExternalUseCase>(use_case_deps(), t::auc::ExternalSettings{}), {});
  }
  // Each call gives a browser with no cookies, which the provider takes for a stranger to flows
  // begun by another.
  Browser browser() {
    return Browser([this](std::string_view p) { return server_->url(p); });
  }
  // Fills in what Auth checks; response_type is merely carried along.
  static std::string auth_url(const std::string& state, const std::string& nonce = "n-1",
                              const std::string& callback = kCallback) {
    return "/api/v1/openid/auth?" + hm::encode_query({{"scope", {"openid"}},
                                                      {"client_id", {"rp"}},
                                                      {"state", {state}},
                                                      {"nonce", {nonce}},
                                                      {"redirect_uri", {callback}},
                                                      {"response_type", {"code"}}});
  }
  // From the authorization request to the agreement page's answer (the code's redirect).
  Page log_in_and_agree(Browser& b, const std::string& state, const std::string& user = "carol",
                        const std::string& password = "carol-pass", const std::string& nonce = "n-1") {
    // Uses EXPECT throughout, because ASSERT cannot be used in a function that returns a value. A
    // failed step therefore does not stop the ones after it.
    auto a = b.go("GET", auth_url(state, nonce));
    EXPECT_EQ(a.status, 302) << a.body;
    // A browser with a session is sent straight to the agreement, and the log-in part is skipped.
    if (a.location.find("/api/v1/openid/login?") != std::string::npos) {
      auto page = b.go("GET", a.location);
      EXPECT_EQ(page.status, 200) << page.body;
      EXPECT_NE(page.body.find("Войти"), std::string::npos);
      auto post = b.go("POST", "/api/v1/openid/login",
                       form_of({{"login", {user}},
                                {"password", {password}},
                                {"next", {hidden(page.body, "next")}},
                                {"state", {hidden(page.body, "state")}}}));
      EXPECT_EQ(post.status, 302) << post.body;
      // This Location is the authorization request again; the flow is now logged in, so the answer
      // points to the agreement.
      a = b.go("GET", post.location);
      EXPECT_EQ(a.status, 302) << a.body;
    }
    EXPECT_NE(a.location.find("/api/v1/openid/agreement?"), std::string::npos) << a.location;
    auto agreement = b.go("GET", a.location);
    EXPECT_EQ(agreement.status, 200) << agreement.body;
    return b.go("POST", "/api/v1/openid/agreement",
                form_of({{"callback", {hidden(agreement.body, "callback")}}, {"state", {state}}}));
  }
  static std::string code_of(const Page& p) {
    // Without a question mark find gives npos, and npos + 1 is 0, so the whole text is parsed and
    // the code comes out empty.
    auto q = hm::parse_query(p.location.substr(p.location.find('?') + 1));
    return q.count("code") ? q["code"].at(0) : "";
  }
  Page exchange(const std::string& code, const std::string& secret = kSecret) {
    // A fresh browser stands for the client: the token endpoint asks for the secret and no cookie.
    Browser rp = browser();
    return rp.go("POST", "/api/v1/openid/token",
                 form_of({{"code", {code}},
                          {"grant_type", {"authorization_code"}},
                          {"client_id", {"rp"}},
                          {"client_secret", {secret}}}));
  }

  ::tools::testing::RedisDb flows_;
  std::shared_ptr<oc::Interface> cache_;
  std::unique_ptr<Handler> handler_;
  // While empty, log-ins are not limited. Assign it before start_plain(), as the settings are
  // copied into the handler there.
  std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> limit_;
};

// The order matters: the refused exchanges come first to show that they do not use up the code,
// then the good one, then the repeat that must fail.
TEST_F(BuiltInProvider, WholeFlowGivesAnIdTokenSignedWithTheClientSecret) {
  start_plain();
  Browser b = browser();
  auto done = log_in_and_agree(b, "flow-1");
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_TRUE(done.location.starts_with(std::string(kCallback) + "?code=")) << done.location;
  EXPECT_NE(done.location.find("&state=flow-1"), std::string::npos);
  const std::string code = code_of(done);
  ASSERT_EQ(code.size(), 36u);

  // The handler refuses a wrong secret before it calls the use case, so the code is not touched.
  auto tok = exchange(code, "wrong-secret");
  EXPECT_EQ(tok.status, 400);  // the code stays usable
  Browser rp = browser();
  // Here the secret is right and the grant type is wrong, so the refusal comes from the use case,
  // yet with the same message.
  auto grant = rp.go(
      "POST", "/api/v1/openid/token",
      form_of({{"code", {code}}, {"grant_type", {"password"}}, {"client_id", {"rp"}}, {"client_secret", {kSecret}}}));
  EXPECT_EQ(grant.status, 400);
  EXPECT_NE(grant.body.find("wrong credentials"), std::string::npos) << grant.body;
  tok = exchange(code);
  ASSERT_EQ(tok.status, 200) << tok.body;
  auto j = nlohmann::json::parse(tok.body);
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_EQ(j["id_token"], j["access_token"]);
  // The client checks the signature with the secret it shares with the provider.
  auto parsed = ::manager::internal::tools::jwt_service::Verify(j["id_token"].get<std::string>(), kSecret);
  ASSERT_TRUE(parsed && parsed->Valid);
  const auto& c = parsed->Claims;
  EXPECT_EQ(c["aud"], "rp");
  EXPECT_EQ(c["sub"], "carol");
  EXPECT_EQ(c["nonce"], "n-1");
  EXPECT_EQ(c["authorized"], true);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The token lasts 86400 seconds, one day; the 5 seconds allow for the time between issuing it
  // and reading the clock.
  EXPECT_NEAR(c["exp"].get<double>(), static_cast<double>(now + 86400), 5.0);
  // Not under the session key: share-link and session tokens stay out of the client's reach.
  EXPECT_FALSE(::manager::internal::tools::jwt_service::Verify(j["id_token"].get<std::string>(),
                                                               "0123456789abcdef0123456789abcdef-test")
                   .has_value());
  EXPECT_EQ(exchange(code).status, 400);  // once only
}

// Wrong passwords on the log-in page count against the name: past the limit even the right one gets 429.
TEST_F(BuiltInProvider, GuessesOnTheLogInPageAreCutOff) {
  std::vector<std::string> refused;
  // The first number lets two wrong tries through: they answer 400, and the third post answers
  // 429.
  limit_ = ::manager::internal::cache::login_limit_cache::NewCache(
      flows_.client(), {2, 100, std::chrono::seconds(60)},
      [&](const Ctx&, std::string_view method, const std::string& name, const std::string&) {
        refused.push_back(std::string(method) + " " + name);
      });
  start_plain();
  Browser b = browser();
  auto a = b.go("GET", auth_url("flow-9"));
  ASSERT_EQ(a.status, 302) << a.body;
  auto page = b.go("GET", a.location);
  ASSERT_EQ(page.status, 200) << page.body;
  // The fields of one page serve all three posts, because a failed log-in leaves the flow at the
  // log-in step.
  auto post = [&](const std::string& password) {
    return b.go("POST", "/api/v1/openid/login",
                form_of({{"login", {"carol"}},
                         {"password", {password}},
                         {"next", {hidden(page.body, "next")}},
                         {"state", {hidden(page.body, "state")}}}));
  };
  EXPECT_EQ(post("wrong-pass").status, 400);
  EXPECT_EQ(post("wrong-pass").status, 400);
  auto cut = post("carol-pass");
  EXPECT_EQ(cut.status, 429) << cut.body;
  // The callback has run exactly once, with the method name that Login passes and the user name.
  EXPECT_EQ(refused, std::vector<std::string>{"openid carol"});
}

TEST_F(BuiltInProvider, SignedInBrowserSkipsTheLogInPageAndTheCodeNamesItsUser) {
  start_plain();
  Browser b = browser();
  auto login = call("POST", "/api/v1/auth/api/login", R"({"username":"carol","password":"carol-pass"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  // The session was opened outside this browser, so its token is planted by hand. It is what the
  // authentication step finds in Auth.
  b.cookies_["token"] = login.body["access_token"];
  auto a = b.go("GET", auth_url("flow-2"));
  ASSERT_EQ(a.status, 302);
  EXPECT_NE(a.location.find("/api/v1/openid/agreement?"), std::string::npos) << a.location;
  // Needs a new state: flow-2 is already on its way to the agreement and cannot enter Auth again.
  auto done = log_in_and_agree(b, "flow-3");
  auto tok = exchange(code_of(done));
  ASSERT_EQ(tok.status, 200) << tok.body;
  auto parsed = ::manager::internal::tools::jwt_service::Verify(
      nlohmann::json::parse(tok.body)["id_token"].get<std::string>(), kSecret);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Claims["sub"], "carol");
}

TEST_F(BuiltInProvider, ACodeExchangedByTwoRequestsAtOnceSucceedsOnce) {
  start_plain();
  // One round may miss a race, so there are three, each with a new state and a new code.
  for (int round = 0; round < 3; ++round) {
    Browser b = browser();
    const std::string code = code_of(log_in_and_agree(b, "race-" + std::to_string(round)));
    std::vector<std::future<int>> tries;
    // Each thread builds its own browser inside exchange(). The shared code outlives them, since
    // all futures are read before the round ends.
    for (int i = 0; i < 4; ++i) tries.push_back(std::async(std::launch::async, [&] { return exchange(code).status; }));
    int ok = 0;
    // Adds 1 for each answer of 200; the comparison binds tighter than the addition.
    for (auto& f : tries) ok += f.get() == 200;
    EXPECT_EQ(ok, 1) << "round " << round;
  }
}

TEST_F(BuiltInProvider, RefusedTargetsCallbacksStatesAndBrowsers) {
  start_plain();
  Browser b = browser();
  auto a = b.go("GET", auth_url("flow-4"));
  // Parsing the query undoes one layer of encoding; the escaped question mark belongs to the inner
  // address and must remain.
  auto carried = hm::parse_query(a.location.substr(a.location.find('?') + 1))["next"].at(0);
  EXPECT_TRUE(carried.starts_with(server_->url("/api/v1/openid/auth%3F"))) << carried;
  auto page = b.go("GET", a.location);
  ASSERT_EQ(page.status, 200);
  // At step 1 the flow can neither restart nor show its page again.
  EXPECT_EQ(b.go("GET", auth_url("flow-4")).status, 403);
  EXPECT_EQ(b.go("GET", a.location).status, 403);
  // The last literal is a slash followed by one backslash. All three are refused before the flow
  // is looked up, so the flow can be used again below.
  for (const char* next : {"http://evil.test/", "//evil.test/", "/\\evil.test"}) {
    auto post =
        b.go("POST", "/api/v1/openid/login",
             form_of({{"login", {"carol"}}, {"password", {"carol-pass"}}, {"next", {next}}, {"state", {"flow-4"}}}));
    EXPECT_EQ(post.status, 400) << next;
  }
  // "/x" passes the target check, so this 400 is due to the password.
  auto wrong = b.go("POST", "/api/v1/openid/login",
                    form_of({{"login", {"carol"}}, {"password", {"nope"}}, {"next", {"/x"}}, {"state", {"flow-4"}}}));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(cache_->Get(::tools::testing::test_ctx(), oc::FlowKey("flow-4"))->state,
            oc::kLoginShown);  // may be posted again

  // An unlisted callback gets no flow; an agreement post naming another callback gets no code.
  EXPECT_EQ(b.go("GET", auth_url("flow-5", "n", "http://evil.test/cb")).status, 400);
  {
    Browser c = browser();
    auto x = c.go("GET", auth_url("flow-6"));
    auto p = c.go("GET", x.location);
    auto post = c.go("POST", "/api/v1/openid/login",
                     form_of({{"login", {"carol"}},
                              {"password", {"carol-pass"}},
                              {"next", {hidden(p.body, "next")}},
                              {"state", {"flow-6"}}}));
    // The inner request goes back to Auth, whose Location is the agreement page that the outer one
    // opens.
    auto ag = c.go("GET", c.go("GET", post.location).location);
    ASSERT_EQ(ag.status, 200);
    // Another browser cannot post this flow's agreement.
    Browser other = browser();
    // The state and callback are right and only the cookie is missing.
    EXPECT_EQ(other.go("POST", "/api/v1/openid/agreement", form_of({{"callback", {kCallback}}, {"state", {"flow-6"}}}))
                  .status,
              403);
    // This callback is in the settings, so the refusal rests on the comparison with the one stored
    // in the flow.
    auto evil = c.go("POST", "/api/v1/openid/agreement",
                     form_of({{"callback", {"http://rp.test/other"}}, {"state", {"flow-6"}}}));
    EXPECT_EQ(evil.status, 400);
    EXPECT_TRUE(evil.location.empty());
    // The refused posts left the step unchanged, so the right browser can still finish.
    auto good = c.go("POST", "/api/v1/openid/agreement", form_of({{"callback", {kCallback}}, {"state", {"flow-6"}}}));
    EXPECT_EQ(good.status, 302);
  }

  // A state naming another key touches only its own prefixed record; other characters are refused.
  ASSERT_TRUE(flows_.client()->set(::tools::testing::test_ctx(), "victim", "keep"));
  EXPECT_EQ(browser().go("GET", auth_url("victim")).status, 302);
  EXPECT_EQ(*flows_.client()->get(::tools::testing::test_ctx(), "victim"), std::optional<std::string>("keep"));
  // The long one is 129 characters, one over the limit; the others hold a colon or a space. The
  // answer is 400 because Auth checks the state itself, before any record is read.
  for (const std::string& bad : std::vector<std::string>{"state:x", "a b", std::string(129, 'a'), "openid:code:x"}) {
    EXPECT_EQ(browser().go("GET", auth_url(bad)).status, 400) << bad;
  }
}

TEST_F(BuiltInProvider, RelyingPartyExchangesTheCodeByFormFallbackAndRefusesTheHs256Token) {
  using ::manager::internal::services::oidc_service::oidc::testing::TestProvider;
  namespace svc = ::manager::internal::services::oidc_service;
  start_plain();
  TestProvider idp;
  // Only the token endpoint is the built-in one; the issuer stays that of the test provider.
  idp.token_endpoint = server_->url("/api/v1/openid/token");
  svc::ProviderConfig cfg;
  cfg.active = true;
  cfg.name = "builtin";
  cfg.issuer = idp.issuer();
  cfg.redirect_url = kCallback;
  cfg.client_id = "rp";
  cfg.client_secret = kSecret;
  cfg.preferred_username_key = "sub";
  auto deps = use_case_deps();
  deps.oidc = svc::NewService(Ctx(), cfg, {});
  ::tools::testing::RedisDb state_db;
  // The relying party keeps its own states in a separate database, away from the provider's flows.
  deps.oidc_state = ::manager::internal::cache::openid_state_cache::NewCache(state_db.client());
  t::auc::ExternalUseCase rp(deps, t::auc::ExternalSettings{});
  auto url = rp.OIDCAuthRedirect(Ctx(), "builtin");
  ASSERT_TRUE(url) << url.error().what();
  auto q = hm::parse_query(url->substr(url->find('?') + 1));
  Browser b = browser();
  // The state and nonce made by the relying party are carried through the provider's flow, so that
  // OIDCAuthorize gets back the state it began with.
  auto done = log_in_and_agree(b, q["state"].at(0), "carol", "carol-pass", q["nonce"].at(0));
  auto r = rp.OIDCAuthorize(Ctx(), "builtin", q["state"].at(0), code_of(done));
  ASSERT_FALSE(r.has_value());
  // The exchange went through (HTTP Basic refused, then the form body); the HS256 token is not accepted.
  EXPECT_NE(r.error().what().find("VerifyIDToken failed"), std::string::npos) << r.error().what();
  EXPECT_NE(r.error().what().find("\"HS256\""), std::string::npos) << r.error().what();
  // The refused log-in has not added a second user of that name.
  EXPECT_EQ(count_users("carol"), 1);
}

}  // namespace
}  // namespace manager::api::http::client_api::openid
