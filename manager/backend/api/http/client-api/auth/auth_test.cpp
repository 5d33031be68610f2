#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"

namespace manager::api::http::client_api::auth {
namespace {

namespace mm = ::manager::internal::migrations;
namespace repo_db = ::manager::internal::repository::db;

struct Answer {
  int status = 0;
  std::string body;
  std::string cookie;
};

class PasswordLogIn : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto deps = mm::data::field_encryption_deps(manager::config::Config{});
    auto runner = mm::new_runner(*conn_, manager::config::kBuildVersion, deps);
    ASSERT_TRUE(runner && (*runner)->migrate());
    auto hash = *::manager::internal::helpers::HashPassword("s3cret-pass");
    ASSERT_TRUE(conn_->exec("INSERT INTO app_users (username, password_hash, auth_method) VALUES ('ann', ?, 'api')", {hash}));
    d_.rest = ::tools::rest_service::NewRestService();
    d_.jwt = ::manager::internal::tools::jwt_service::NewJWTService("0123456789abcdef0123456789abcdef-test");
    d_.sessions = ::manager::internal::repository::token_repo::NewTokenRepository(tokens_.client());
    d_.users = ::manager::internal::repository::users_repo::NewUsersRepo(repo_db::NewDBExtractor(pg_.pool()));
  }

  Answer call(const Handler& h, bool login, const std::string& body, const std::string& auth = "") {
    ::tools::http::Request req;
    ::tools::http::Response res;
    req.method = login ? "POST" : "GET";
    req.body = body;
    req.headers.add("Content-Type", "application/json");
    if (!auth.empty()) req.headers.add("Authorization", "Bearer " + auth);
    ::tools::http::Context c(req, res, ::tools::platform::Ctx());
    login ? h.LoginStandard(c) : h.Logout(c);
    return {res.status, res.body, std::string(res.headers.get("Set-Cookie"))};
  }
  std::string login_token(const Handler& h, const std::string& body) {
    auto a = call(h, true, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return nlohmann::json::parse(a.body).value("access_token", "");
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb tokens_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  Deps d_;
};

TEST_F(PasswordLogIn, LogInLogOutAndWrongCredentials) {
  Settings s;
  s.session_lifetime = std::chrono::seconds(1800);
  s.remember_lifetime = std::chrono::seconds(604800);
  Handler h(d_, s);

  auto ok = call(h, true, R"({"username":" ann ","password":" s3cret-pass "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = nlohmann::json::parse(ok.body);
  const std::string token = j["access_token"];
  EXPECT_EQ(j["token_type"], "");
  EXPECT_EQ(j["row"]["username"], "ann");
  EXPECT_FALSE(j["row"].contains("password_hash"));
  EXPECT_EQ(ok.cookie, "token=" + token + "; Path=/; Max-Age=1800; HttpOnly; SameSite=Lax");
  EXPECT_TRUE(d_.sessions->IsSessionExists(token));

  auto remembered = call(h, true, R"({"username":"ann","password":"s3cret-pass","is_remember":true})");
  EXPECT_NE(remembered.cookie.find("Max-Age=604800;"), std::string::npos) << remembered.cookie;
  const std::string second = nlohmann::json::parse(remembered.body)["access_token"];
  // A new log-in ends the earlier session.
  EXPECT_FALSE(d_.sessions->IsSessionExists(token));
  EXPECT_TRUE(d_.sessions->IsSessionExists(second));

  // Wrong password and unknown user: the same answer.
  auto wrong = call(h, true, R"({"username":"ann","password":"nope-nope"})");
  auto unknown = call(h, true, R"({"username":"nobody","password":"s3cret-pass"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_NE(wrong.body.find("Wrong credentials"), std::string::npos) << wrong.body;
  EXPECT_EQ(call(h, true, "not json").status, 400);

  // Log-out ends the session and clears the cookie; a second log-out fails.
  auto out = call(h, false, "", second);
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.cookie, "token=deleted; Path=/; Max-Age=0; HttpOnly");
  EXPECT_FALSE(d_.sessions->IsSessionExists(second));
  auto again = call(h, false, "", second);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("Fail to logout"), std::string::npos) << again.body;
}

TEST_F(PasswordLogIn, SwitchedOffPasswordMethodRefusesLogIns) {
  Settings s;
  s.api_method_active = false;
  Handler h(d_, s);
  auto a = call(h, true, R"({"username":"ann","password":"s3cret-pass"})");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_TRUE(a.cookie.empty());
}

}  // namespace
}  // namespace manager::api::http::client_api::auth
