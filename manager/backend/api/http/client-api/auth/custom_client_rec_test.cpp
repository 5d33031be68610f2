// The trusted-header log-in through the manager's route: believed only from the listed senders.
#include "manager/backend/api/http/client-api/auth/external_test_support.hpp"

namespace manager::api::http::client_api::auth::testing {
namespace {

// A test must call start before login, since start builds the handler and the server that login
// posts to.
class HeaderLogIn : public ManagerFixture {
 protected:
  void start(bool active, const std::vector<std::string>& senders, std::string header = "X-Remote-User") {
    auc::ExternalSettings s;
    // Comes back in the cookie as Max-Age=900, which the first test checks.
    s.session_lifetime = std::chrono::seconds(900);
    ExternalHandlerSettings hs;
    hs.custom_client_rec_active = active;
    hs.custom_client_rec_header = std::move(header);
    hs.allowed_senders = *::tools::http::TrustedProxies::parse(senders);
    serve(std::make_shared<auc::ExternalUseCase>(use_case_deps(), s), std::move(hs));
  }
  // The test client connects from 127.0.0.1, a trusted proxy: X-Forwarded-For names the client.
  Reply login(const std::string& user, const std::string& from = "") {
    ::tools::http_client::Headers h;
    // Lower case on purpose: the setting says X-Remote-User, and header names match in any case.
    // An empty user sends no header at all.
    if (!user.empty()) h.set("x-remote-user", user);
    if (!from.empty()) h.set("X-Forwarded-For", from);
    return call("POST", "/api/v1/auth/custom-client-rec/login", "", h);
  }
};

TEST_F(HeaderLogIn, ListedSenderLogsInOthersAreRefused) {
  start(true, {"10.20.0.0/16"});
  auto r = login("dave", "10.20.3.4");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["row"]["username"], "dave");
  EXPECT_NE(r.cookie.find("Max-Age=900;"), std::string::npos);
  EXPECT_EQ(auth_method_of("dave"), "custom_client_rec");
  EXPECT_EQ(producer_->events().size(), 1u);
  EXPECT_EQ(protected_status(r.body["access_token"]), 200);

  for (const std::string from : {"", "10.21.0.1", "127.0.0.1"}) {
    auto refused = login("erin", from);
    EXPECT_EQ(refused.status, 403) << from << ": " << refused.raw;
  }
  // The sender is checked before the use case runs, so a refused log-in leaves no user behind.
  EXPECT_EQ(count_users("erin"), 0);
  auto empty = login("", "10.20.3.4");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["title"], "Empty header");
  EXPECT_EQ(empty.body["message"], "Expected non empty header X-Remote-User");
}

TEST_F(HeaderLogIn, NoListedSenderRefusesEveryone) {
  start(true, {});
  EXPECT_EQ(login("dave", "10.20.3.4").status, 403);
  EXPECT_EQ(login("dave").status, 403);
  EXPECT_EQ(count_users("dave"), 0);
}

TEST_F(HeaderLogIn, SwitchedOffThePathIsUnknown) {
  // The sender is listed here, so the 404 comes from the switch alone.
  start(false, {"127.0.0.1"});
  auto r = login("dave");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.raw, "404 page not found");
  EXPECT_EQ(count_users("dave"), 0);
}

TEST_F(HeaderLogIn, LocalPasswordUserAndAdminAreNotTakenOver) {
  start(true, {"127.0.0.1"});
  // SetUp created both with a local auth method; even a listed sender gets 401 for them, with no
  // cookie and no producer event.
  for (const char* name : {"carol", "admin"}) {
    auto r = login(name);
    EXPECT_EQ(r.status, 401) << name << ": " << r.raw;
    EXPECT_TRUE(r.cookie.empty());
  }
  EXPECT_TRUE(producer_->events().empty());
}

}  // namespace
}  // namespace manager::api::http::client_api::auth::testing
