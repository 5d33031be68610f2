// The Orvex variant of the OpenID Connect log-in: the CRM integration service (a local fake answering as
// the real one does) gives the user's row filters at every log-in; a role-less user gets "Default".
#include "manager/backend/api/http/client-api/auth/external_test_support.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/test_provider.hpp"

#include <future>
#include <thread>
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::api::http::client_api::auth::testing {
namespace {

namespace orvex = ::manager::internal::integrations::integration_orvex;
namespace oidc_svc = ::manager::internal::services::oidc_service;
namespace hm = ::tools::http::message;
using oidc_svc::oidc::testing::TestProvider;

// The CRM integration service: answers the filters set by the test, or fails the way it is told to.
class FakeCrm {
 public:
  // NoColumns and NotJson answer with status 200, so they are caught only if the body is checked
  // too. Slow answers correctly, but after the client's time limit.
  enum class Mode { Ok, ServerError, NoColumns, NotJson, Slow };
  FakeCrm() {
    engine_.handle("POST", std::string("/crm") + orvex::kEnrichPath, {[this](::tools::http::Context& c) {
                     // The lock covers recording the request and copying mode and columns. It is
                     // released before the switch so that the sleep in Slow doesn't hold up others
                     // who need the mutex.
                     std::unique_lock lk(mu_);
                     last_email = std::string(c.query("email"));
                     last_body = c.body();
                     last_content_type = std::string(c.header("Content-Type"));
                     const Mode m = mode;
                     const std::string answer = columns.dump();
                     lk.unlock();
                     switch (m) {
                       // The answer is put together as text: with columns empty, the body is
                       // {"columns":{}}.
                       case Mode::Ok: c.json_text(200, R"({"columns":)" + answer + "}"); break;
                       case Mode::ServerError: c.json_text(500, R"({"error":"down"})"); break;
                       case Mode::NoColumns: c.json_text(200, R"({"rows":[]})"); break;
                       case Mode::NotJson: c.text(200, "<html>gateway</html>"); break;
                       case Mode::Slow:
                         // Longer than the 1000 ms that SetUp gives the remote, so the client
                         // gives up first.
                         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                         // A valid, empty answer on purpose: without a working time limit the
                         // log-in would succeed and clear the filters, and the test would notice
                         // both.
                         c.json_text(200, R"({"columns":{}})");
                         break;
                     }
                   }});
    server_ = std::make_unique<::tools::http::testing::TestServer>(engine_);
  }
  // The base URL has a path and a query of its own, so the client must put the enrich path after
  // "/crm" and before the '?' to reach the handler.
  std::string url() const { return server_->url("/crm?tenant=t1"); }
  std::mutex mu_;
  Mode mode = Mode::Ok;
  nlohmann::json columns = nlohmann::json::object();
  std::string last_email, last_body, last_content_type;

 private:
  ::tools::http::Engine engine_;
  // Declared last so that it is destroyed first: the server must be gone before the engine and the
  // fields its handler uses.
  std::unique_ptr<::tools::http::testing::TestServer> server_;
};

class OrvexLogIn : public ManagerFixture {
 protected:
  // The order counts: the registry is made first, the integration service is then built on it, and
  // the use case gets that same registry. Discovery needs the issuer, so the provider's address is
  // filled in before either.
  void SetUp() override {
    ManagerFixture::SetUp();
    cfg_.active = true;
    cfg_.provider = orvex::kProviderVariant;
    cfg_.name = "keycloak";
    cfg_.issuer = idp_.issuer();
    cfg_.redirect_url = "http://127.0.0.1/callback";
    cfg_.client_id = "kv-client";
    cfg_.client_secret = "kv-secret";
    cfg_.preferred_username_key = "preferred_username";
    cfg_.email_key = "email";
    auto remote =
        orvex::NewIntegrationRemote(crm_.url(), {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
    // Stops here on a refused URL, since the next line dereferences the result.
    ASSERT_TRUE(remote);
    remote_ = *remote;
    repo_ = orvex::NewIntegrationRepo(repo_db::NewDBExtractor(pool_));
    registry_ = oidc_svc::NewService(Ctx(), cfg_, {});
    auto service = orvex::NewIntegrationService(Ctx(), *registry_, cfg_, repo_, remote_);
    ASSERT_TRUE(service) << service.error().what();
    service_ = *service;
    auto d = use_case_deps();
    d.oidc = registry_;
    d.oidc_state = ::manager::internal::cache::openid_state_cache::NewCache(state_db_.client());
    serve(std::make_shared<auc::ExternalUseCase>(std::move(d), auc::ExternalSettings{}), {});
  }
  // One whole log-in with the provider's default claims, so it is the user "frank" each time. The
  // redirect has to come first, as it yields the nonce to sign and the state to send back.
  Reply log_in() {
    auto r = call("GET", "/api/v1/auth/oidc/keycloak");
    std::string url = r.body.value("redirect_url", "");
    auto q = hm::parse_query(url.substr(url.find('?') + 1));
    idp_.set_id_token(idp_.key("rsa-1").sign(idp_.claims(q["nonce"].at(0), "kv-client")));
    return call("POST", "/api/v1/auth/oidc/keycloak/login?state=" + q["state"].at(0) + "&code=c");
  }
  // Gives one "path json" string per filter of frank. The filter is stored as bytes, hence
  // convert_from, and ORDER BY 1 makes the result comparable with a fixed list.
  std::vector<std::string> stored_filters() {
    auto rs = conn_->query(
        ::tools::testing::test_ctx(),
        "SELECT f.column_path || ' ' || convert_from(f.dataset_filter, 'UTF8') FROM user_integrator_filter f "
        "JOIN app_users u ON u.id = f.user_id WHERE u.username = 'frank' ORDER BY 1");
    std::vector<std::string> out;
    for (const auto& row : rs->rows) out.push_back(row[0].to_text());
    return out;
  }
  // A failed query, an empty result and a value that isn't an integer all give -1, which no
  // expected count equals.
  std::int64_t scalar(const std::string& sql) {
    auto rs = conn_->query(::tools::testing::test_ctx(), sql);
    return rs && !rs->rows.empty() ? rs->rows[0][0].as_int64().value_or(-1) : -1;
  }

  TestProvider idp_;
  FakeCrm crm_;
  ::tools::testing::RedisDb state_db_;
  oidc_svc::ProviderConfig cfg_;
  std::shared_ptr<orvex::Remote> remote_;
  std::shared_ptr<orvex::Repository> repo_;
  std::shared_ptr<oidc_svc::Registry> registry_;
  std::shared_ptr<orvex::Service> service_;
};

TEST_F(OrvexLogIn, LogInReplacesTheFiltersAndGivesARoleLessUserDefault) {
  // In nested braces, a list of pairs that each begin with a string becomes an object, so this
  // reads {"region":{"action":"=","value":"north"},"level":{"action":">","value":3}}.
  crm_.columns = {{"region", {{"action", "="}, {"value", "north"}}}, {"level", {{"action", ">"}, {"value", 3}}}};
  auto first = log_in();
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_TRUE(first.body["row"]["role_id"].is_null());  // the answer shows the user before the role
  // The 3 comes back as 3.0 because numeric filter values are kept as floating point. "level"
  // stands first because of the sorting, not the order in which the service sent it.
  EXPECT_EQ(stored_filters(), (std::vector<std::string>{R"(level {"action":">","value":3.0})",
                                                        R"(region {"action":"=","value":"north"})"}));
  EXPECT_EQ(crm_.last_email, "frank@example.test");
  EXPECT_TRUE(crm_.last_content_type.empty());
  EXPECT_TRUE(crm_.last_body.starts_with(R"({"id":)")) << crm_.last_body;
  EXPECT_EQ(scalar("SELECT count(*) FROM role WHERE name = 'Default'"), 1);
  // The role is in the database although the answer above shows none: it is given after the user
  // in the answer was read.
  EXPECT_EQ(scalar("SELECT count(*) FROM app_users u JOIN role r ON r.id = u.role_id WHERE u.username = 'frank' AND "
                   "r.name = 'Default'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM role_module_right r JOIN role o ON o.id = r.role_id WHERE o.name = 'Default'"),
            3);

  // Neither of the earlier columns is in this answer, so both must disappear: the new set replaces
  // the old one and isn't merged with it.
  crm_.columns = {{"city", {{"action", "in"}, {"value", {"Oslo", "Rome"}}}}};
  ASSERT_EQ(log_in().status, 200);
  EXPECT_EQ(stored_filters(), (std::vector<std::string>{R"(city {"action":"in","value":["Oslo","Rome"]})"}));
  // Still one: a later log-in finds the role and makes no second one.
  EXPECT_EQ(scalar("SELECT count(*) FROM role WHERE name = 'Default'"), 1);

  crm_.columns = nlohmann::json::object();
  ASSERT_EQ(log_in().status, 200);
  EXPECT_TRUE(stored_filters().empty());  // an empty answer clears them
}

TEST_F(OrvexLogIn, AFailingServiceFailsTheLogInAndKeepsTheFilters) {
  crm_.columns = {{"region", {{"action", "="}, {"value", "north"}}}};
  auto ok = log_in();
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // Kept to show at the end that the failed log-ins of the same user leave this session working.
  const std::string session = ok.body["access_token"];
  const auto before = stored_filters();
  for (auto mode :
       {FakeCrm::Mode::ServerError, FakeCrm::Mode::NoColumns, FakeCrm::Mode::NotJson, FakeCrm::Mode::Slow}) {
    crm_.mode = mode;
    // Emptied so that a failed answer wrongly taken as "no filters" differs from the stored row,
    // which would then be missing in the comparison with before.
    crm_.columns = nlohmann::json::object();
    auto r = log_in();
    EXPECT_EQ(r.status, 500) << static_cast<int>(mode) << ": " << r.raw;
    EXPECT_TRUE(r.cookie.empty());
    EXPECT_EQ(stored_filters(), before) << static_cast<int>(mode);
  }
  // The failed log-ins issued nothing and ended nothing.
  EXPECT_EQ(protected_status(session), 200);
}

// Calls the provider's step directly from six threads, each in its own transaction, while no
// "Default" exists yet. Every transaction has to succeed and all users must end up with the same
// role, so a thread that loses the race has to use the winner's role and not fail.
TEST_F(OrvexLogIn, DefaultIsMadeOnceUnderSimultaneousFirstLogIns) {
  auto provider = registry_->Find("keycloak");
  ASSERT_TRUE(provider);
  std::vector<std::future<Status>> all;
  for (int i = 0; i < 6; ++i) {
    // The users are inserted before their threads start, and on the test's own thread, so conn_ is
    // never used by two threads at once.
    auto id = conn_->query(::tools::testing::test_ctx(),
                           "INSERT INTO app_users (username, auth_method) VALUES (?, 'openIDConnect') RETURNING id",
                           {"user" + std::to_string(i)});
    ASSERT_TRUE(id);
    ::manager::internal::models::Users u;
    u.Base.Id = id->rows[0][0].as_uint64().value_or(0);
    u.Username = "user" + std::to_string(i);
    // provider and u are captured by value, because u ends with each turn of the loop while its
    // thread may still be running.
    all.push_back(std::async(std::launch::async, [this, provider, u] {
      return injector_->Transaction(Ctx(), [&](const Ctx& tx) -> Status {
        return provider->SetAuthenticationDetails(tx, {{}, nlohmann::json::object(), u});
      });
    }));
  }
  // get() waits for the thread and passes on an exception from it, so the counts below are read
  // only when all six are done.
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_EQ(scalar("SELECT count(*) FROM role WHERE name = 'Default'"), 1);
  EXPECT_EQ(scalar("SELECT count(DISTINCT role_id) FROM app_users WHERE username LIKE 'user%'"), 1);
  // A super user and a user with a role keep theirs.
  auto su = conn_->query(
      ::tools::testing::test_ctx(),
      "INSERT INTO app_users (username, auth_method, super_user) VALUES ('root2', 'openIDConnect', true) RETURNING id");
  ::manager::internal::models::Users s;
  s.Base.Id = su->rows[0][0].as_uint64().value_or(0);
  s.SuperUser = true;
  ASSERT_TRUE(injector_->Transaction(Ctx(), [&](const Ctx& tx) {
    return provider->SetAuthenticationDetails(tx, {{}, {}, s});
  }));
  // The super user still has no role, so the step above didn't give it "Default".
  EXPECT_EQ(scalar("SELECT count(*) FROM app_users WHERE username = 'root2' AND role_id IS NULL"), 1);
}

// Filters are matched to columns by path. Of the three saved here, "elsewhere" has no column and
// is passed over, and the column "other" has no filter and adds nothing.
TEST_F(OrvexLogIn, GetUserRestrictionFiltersBuildsTheAndGroupOfMatchingColumns) {
  auto uid =
      conn_->query(::tools::testing::test_ctx(),
                   "INSERT INTO app_users (username, auth_method) VALUES ('gina', 'openIDConnect') RETURNING id");
  const std::uint64_t id = uid->rows[0][0].as_uint64().value_or(0);
  ASSERT_TRUE(repo_->SaveUserFilters(
      Ctx(), id, {{0, 0, {"=", "north"}, "region"}, {0, 0, {">", 3.0}, "level"}, {0, 0, {"=", 1.0}, "elsewhere"}}));
  // The keys are only ids; what is compared with a filter is the Path.
  std::map<std::uint64_t, ::manager::internal::models::Column> columns;
  columns[1].Path = "region";
  columns[2].Path = "level";
  columns[3].Path = "other";
  // applies is the second half of the result, which says whether the user is restricted. It is
  // separate from children, since a restriction can apply with an empty group.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> user;
    std::map<std::uint64_t, ::manager::internal::models::Column> cols;
    bool applies;
    std::vector<std::string> children;  // "name action"
  };
  // The second and fourth cases look alike but differ: a user without saved filters isn't
  // restricted, while one whose filters match no column still gets an "AND" group, with no
  // children.
  const std::vector<Case> cases = {
      {"no user id (share link)", std::nullopt, columns, false, {}},
      {"user without rows", 999999, columns, false, {}},
      {"two matching columns", id, columns, true, {"level >", "region ="}},
      {"no matching column", id, {{3, columns[3]}}, true, {}},
  };
  for (const auto& c : cases) {
    app_types::type_module::UserAccessInfo access;
    access.user_id = c.user;
    auto r = service_->GetUserRestrictionFilters(Ctx(), access, c.cols);
    ASSERT_TRUE(r) << c.name << ": " << r.error().what();
    EXPECT_EQ(r->second, c.applies) << c.name;
    std::vector<std::string> got;
    for (const auto& ch : r->first.Child) got.push_back(ch.Name + " " + ch.Action);
    // Sorted so that the test doesn't depend on the order of the children: "level >" comes before
    // "region =".
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.children) << c.name;
    if (c.applies) {
      EXPECT_EQ(r->first.Logical, "AND") << c.name;
    }
  }
}

// Here a failed discovery is an error of the call itself, unlike the plain provider, whose failure
// is only reported and leaves a registry to serve.
TEST_F(OrvexLogIn, AnUndiscoverableVariantStopsTheStart) {
  idp_.discovery_fails = true;
  // A new registry, because SetUp has already built a working provider on registry_ before
  // discovery was made to fail.
  oidc_svc::Registry fresh;
  auto s = orvex::NewIntegrationService(Ctx(), fresh, cfg_, repo_, remote_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find("integration_orvex - NewIntegrationService initKeycloakOrvexCRMOIDCProvider failed"),
            std::string::npos);
  // An unsupported scheme is refused when the remote is made, not at the first log-in.
  EXPECT_FALSE(orvex::NewIntegrationRemote("ftp://crm").has_value());
}

}  // namespace
}  // namespace manager::api::http::client_api::auth::testing
