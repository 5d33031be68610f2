// The directory log-in through the manager's route against slapd (scripts/servers/slapd.sh): StartTLS
// and LDAP over TLS checked against the test CA, the bind names slapd receives, refused takeovers.
#include "manager/backend/api/http/client-api/auth/external_test_support.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::api::http::client_api::auth::testing {
namespace {

constexpr const char* kBob = "cn=bob@example.test";  // both an e-mail address and a DN of its own suffix

class LdapLogIn : public ManagerFixture {
 protected:
  void start(auc::LdapSettings ldap, bool active = true,
             std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> limit = nullptr) {
    auc::ExternalSettings s;
    s.session_lifetime = std::chrono::seconds(1800);
    s.remember_lifetime = std::chrono::seconds(604800);
    s.ldap = std::move(ldap);
    ExternalHandlerSettings hs;
    hs.ldap_active = active;
    hs.login_limit = std::move(limit);
    serve(std::make_shared<auc::ExternalUseCase>(use_case_deps(), s), std::move(hs));
  }
  Reply login(const std::string& user, const std::string& password, bool remember = false) {
    nlohmann::json body{{"username", user}, {"password", password}, {"is_remember", remember}};
    return call("POST", "/api/v1/auth/ldap/login", body.dump());
  }
};

TEST_F(LdapLogIn, StartTlsFirstLogInCreatesTheUserAndTheSessionWorksUntilLogOut) {
  start(ldap_);
  auto r = login(std::string("  ") + kBob + " ", "bobpw");
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string token = r.body["access_token"];
  EXPECT_EQ(r.body["token_type"], "");
  EXPECT_EQ(r.body["row"]["username"], kBob);
  EXPECT_EQ(r.cookie, "token=" + token + "; Path=/; Max-Age=1800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(auth_method_of(kBob), "ldap");
  // One create event, sent once the row was committed.
  auto events = producer_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, r.body["row"]["id"].get<std::uint64_t>());
  EXPECT_TRUE(events[0].second);
  EXPECT_EQ(audits_, std::vector<std::string>{std::string(kBob) + " LDAP"});

  EXPECT_EQ(protected_status(token), 200);
  ::tools::http_client::Headers h;
  h.set("Authorization", "Bearer " + token);
  EXPECT_EQ(call("GET", "/api/v1/auth/logout", "", h).status, 200);
  EXPECT_EQ(protected_status(token), 401);

  // The second log-in finds the user: no new row, no event; remember-me gives the longer session.
  auto again = login(kBob, "bobpw", true);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_NE(again.cookie.find("Max-Age=604800;"), std::string::npos) << again.cookie;
  EXPECT_EQ(count_users(kBob), 1);
  EXPECT_EQ(producer_->events().size(), 1u);
}

TEST_F(LdapLogIn, WrongEmptyOrBlankPasswordsAnswer401AndEmptyOnesSendNoBind) {
  start(ldap_);
  auto wrong = login(kBob, "not-bobs");
  EXPECT_EQ(wrong.status, 401) << wrong.raw;
  EXPECT_EQ(wrong.body["title"], "Wrong credentials");
  EXPECT_EQ(wrong.body["message"], "Active directory authentication failed on AD service");
  // Empty and blank passwords send no bind at all: slapd never sees these (unique) names.
  for (const char* pw : {"", "   "}) {
    const std::string name = ::tools::testing::unique_name("nobind");
    auto r = login(name, pw);
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(r.body["message"], "Active directory authentication failed on AD service");
    const auto log = Slapd::log();
    EXPECT_EQ(Slapd::count(log, name), 0u) << name;
    EXPECT_EQ(count_users(name), 0);
  }
  // The same name with a password does reach slapd (so the check above can see a bind).
  const std::string seen = ::tools::testing::unique_name("seen");
  EXPECT_EQ(login(seen, "pw").status, 500);
  EXPECT_EQ(Slapd::count(Slapd::log(), seen + "@example.test"), 1u);
  EXPECT_EQ(count_users(kBob), 0);
  EXPECT_TRUE(producer_->events().empty());
}

// Wrong directory passwords count against the name: past the limit even the right one is answered 429
// before any bind, with an audit record of the refusal.
TEST_F(LdapLogIn, GuessesPastTheLimitAreRefusedWithoutABind) {
  namespace ll = ::manager::internal::cache::login_limit_cache;
  std::vector<std::string> refused;
  start(ldap_, true,
        ll::NewCache(snapshots_.client(), {2, 100, std::chrono::seconds(60)},
                     [&](const Ctx&, std::string_view method, const std::string& name, const std::string&) {
                       refused.push_back(std::string(method) + " " + name);
                     }));
  EXPECT_EQ(login(kBob, "not-bobs").status, 401);
  EXPECT_EQ(login(kBob, "not-bobs").status, 401);
  auto cut = login(kBob, "bobpw");
  EXPECT_EQ(cut.status, 429) << cut.raw;
  EXPECT_EQ(count_users(kBob), 0);
  EXPECT_EQ(refused, std::vector<std::string>{std::string("ldap ") + kBob});
}

TEST_F(LdapLogIn, BareNameIsBoundAsNameAtDomainOfTheBaseDn) {
  start(ldap_);
  const std::string name = ::tools::testing::unique_name("alice");
  auto r = login(name, "alicepw");
  // slapd takes only DNs: the name@domain form is refused as an invalid DN, which is a bind error.
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(Slapd::count(Slapd::log(), "do_bind: invalid dn (" + name + "@example.test)"), 1u);
  EXPECT_EQ(count_users(name), 0);
}

TEST_F(LdapLogIn, NamesWithFilterAndDnCharactersBindAsLiteralText) {
  start(ldap_);
  // Each name is bound exactly as typed (or with @domain): none reaches bob's or anyone's account.
  const std::vector<std::string> names = {"*",
                                          "cn=*",
                                          kBob + std::string(")(cn=*"),
                                          "cn=bob\\@example.test",
                                          "cn=bob@example.test,cn=x",
                                          "cn=bob=x@example.test",
                                          "(cn=bob@example.test)"};
  for (const auto& n : names) {
    auto r = login(n, "bobpw");
    EXPECT_NE(r.status, 200) << n << ": " << r.raw;
    EXPECT_EQ(count_users(n), 0) << n;
  }
  EXPECT_TRUE(producer_->events().empty());
  // A NUL would cut the name in the directory library: refused before any connection.
  auto nul = call("POST", "/api/v1/auth/ldap/login", R"({"username":"cn=bob@example.test\u0000x","password":"bobpw"})");
  EXPECT_EQ(nul.status, 400) << nul.raw;
  auto nul_pw =
      call("POST", "/api/v1/auth/ldap/login", R"({"username":"cn=bob@example.test","password":"bobpw\u0000x"})");
  EXPECT_EQ(nul_pw.status, 400) << nul_pw.raw;
  EXPECT_EQ(count_users(kBob), 0);
}

TEST_F(LdapLogIn, TransportFailuresAnswer500AndCreateNobody) {
  struct Case {
    const char* name;
    std::function<void(auc::LdapSettings&)> change;
    int status;
  };
  const std::vector<Case> cases = {
      {"server down", [](auc::LdapSettings& s) { s.port = 1; }, 500},
      {"unknown CA (StartTLS)", [](auc::LdapSettings& s) { s.ca_file = Slapd::other_ca(); }, 500},
      {"unknown CA (ldaps)",
       [](auc::LdapSettings& s) {
         s.ca_file = Slapd::other_ca();
         s.transport = auc::LdapTransport::LDAPS;
         s.port = Slapd::ldaps_port();
       },
       500},
      {"base DN without dc=", [](auc::LdapSettings& s) { s.base_dn = "ou=people"; }, 200},  // bob's name is an address
      {"plain LDAP by setting",
       [](auc::LdapSettings& s) {
         s.transport = auc::LdapTransport::Plain;
         s.ca_file.clear();
       },
       200},
      {"ldaps with the test CA",
       [](auc::LdapSettings& s) {
         s.transport = auc::LdapTransport::LDAPS;
         s.port = Slapd::ldaps_port();
       },
       200},
  };
  for (const auto& c : cases) {
    auto s = ldap_;
    c.change(s);
    auc::ExternalSettings es;
    es.ldap = s;
    auc::ExternalUseCase uc(use_case_deps(), es);
    auto r = uc.LoginLDAP(Ctx(), kBob, "bobpw", false);
    EXPECT_EQ(r.has_value(), c.status == 200) << c.name << ": " << (r ? "" : r.error().what());
    if (!r) {
      EXPECT_NE(r.error().what().find("auth_use_cases useCase LoginLDAP Authenticate failed: Connection error"),
                std::string::npos)
          << c.name << ": " << r.error().what();
      EXPECT_EQ(count_users(kBob), 0) << c.name;
    }
  }
  auto s = ldap_;
  s.base_dn = "ou=people";
  auc::ExternalSettings es;
  es.ldap = s;
  auc::ExternalUseCase uc(use_case_deps(), es);
  auto r = uc.LoginLDAP(Ctx(), "bob", "bobpw", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().what().find("Configuration error: invalid BaseDN"), std::string::npos) << r.error().what();
}

TEST_F(LdapLogIn, SwitchedOffRouteRefuses) {
  start(ldap_, false);
  auto r = login(kBob, "bobpw");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(count_users(kBob), 0);
}

TEST_F(LdapLogIn, LocalUserOfAnotherMethodIsNotTakenOver) {
  start(ldap_);
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE app_users SET username = ? WHERE username = 'carol'",
                          {std::string(kBob)}));
  auto r = login(kBob, "bobpw");
  EXPECT_EQ(r.status, 401) << r.raw;
  EXPECT_TRUE(r.cookie.empty());
  EXPECT_EQ(auth_method_of(kBob), "api");
  std::lock_guard lk(log_mu_);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("log-in refused"), std::string::npos) << warnings_[0];
}

TEST_F(LdapLogIn, BrokenProducerStopsTheFirstLogInOnly) {
  start(ldap_);
  producer_->broken = true;
  auto r = login(kBob, "bobpw");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(count_users(kBob), 0);
  producer_->broken = false;
  ASSERT_EQ(login(kBob, "bobpw").status, 200);
  producer_->broken = true;
  EXPECT_EQ(login(kBob, "bobpw").status, 200);  // an existing user still logs in
}

}  // namespace
}  // namespace manager::api::http::client_api::auth::testing
