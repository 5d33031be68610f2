/*
 * Calls the check-access routes over HTTP on an in-process server and compares status and JSON,
 * with roles and users in a test database and sessions and snapshots in Redis. The fixture builds
 * the handler from the services of its ManagerStack, binds it to the routes and then serves, so
 * the handler and the tests share one session store and one snapshot cache. Each test inserts
 * roles and users, logs users in and then calls. Rows changed by plain SQL leave the cache as it
 * was, so a test that edits a role or a user evicts the snapshot before it asks again.
 */
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"

#include "manager/backend/api/http/module-api/check-access/manager_stack.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::api::http::module_api::check_access {
namespace {

using ::manager::api::http::testing::kModuleSecret;
using ::manager::api::http::testing::ManagerStack;
using Json = nlohmann::json;

class CheckAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handler's constructor passes each of these members through NotNil, so leaving one out fails
    // here and not at the first request. Designated initializers must keep the order in which Deps
    // declares them.
    handler_ = std::make_unique<Handler>(Deps{
        .rest = s_.rest,
        .access_control = s_.access_control,
        .role_model = s_.role_model,
        .jwt = s_.jwt,
        .role_module_access = [this](const ::tools::platform::Ctx&, std::uint64_t role_id)
            -> ::tools::platform::Result<std::vector<internal::models::RoleModuleAccess>> {
          // Disabled rows are read and passed on too: dropping them is the handler's work, and
          // filtering them here would hide a mistake there.
          auto rs = s_.conn->query(::tools::testing::test_ctx(),
                                   "SELECT role_id, disabled, module_name FROM role_module_access WHERE role_id = ?",
                                   {static_cast<std::int64_t>(role_id)});
          // GetModulesWithAccess counts an error as no rows and still answers 200, so a broken
          // query shows up in the tests as an empty module list and not as an error status.
          if (!rs) return std::unexpected(rs.error());
          std::vector<internal::models::RoleModuleAccess> out;
          for (const auto& r : rs->rows) {
            out.push_back({.RoleId = role_id,
                           .Disabled = *r.get<bool>("disabled"),
                           .ModuleName = *r.get<std::string>("module_name")});
          }
          return out;
        },
        .sessions = s_.sessions});
    testing::ResourceHandlers h;
    // The routes are bound to the object behind handler_, so it has to exist by now and stay in
    // place while the server answers.
    h.add(bind(*handler_, check_access_routes()));
    s_.serve(std::move(h));
  }

  ::tools::http_client::Response check(const std::string& body, const std::string& module, bool secret = true,
                                       const std::string& path = "/api/module/v1/check-access") {
    ::tools::http_client::Headers h;
    // An empty module leaves the header out altogether, and the snapshot is then asked for with an
    // empty module name.
    if (!module.empty()) h.set("Module-Name", module);
    if (secret) h.set("Module-Token", kModuleSecret);
    // The user's token travels in the body. The empty third argument means no Authorization
    // header, as when another service calls.
    return s_.call("POST", path, "", body, h);
  }
  // nlohmann::json reads a list of pairs that start with a string as an object, so the double
  // braces give {"token": "..."}.
  static Json token_body(const std::string& token) { return Json{{"token", token}}; }

  ManagerStack s_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(CheckAccess, SnapshotPerCallingModule) {
  // logkeeper holds code 2 but its access row is disabled, so the snapshot for it must list no
  // codes.
  const auto role = s_.role("analyst", {{"manager", {4, 8}}, {"dashboard", {1}}, {"logkeeper", {2}, true}});
  const auto g = s_.group("g");
  const auto ann = s_.user("ann", role);
  // The membership is written before the first check, so the first snapshot built already carries
  // the group.
  s_.exec("INSERT INTO group_users (group_id, users_id) VALUES (?, ?)",
          {static_cast<std::int64_t>(g), static_cast<std::int64_t>(ann)});
  const auto token = s_.log_in(ann, "ann");

  struct Case {
    const char* module;
    Json codes;
  };
  // The last case sends no Module-Name. It still gets 200 and an empty array, not null, since ann
  // does have a role.
  const Case cases[] = {{"manager", {4, 8}}, {"dashboard", {1}}, {"logkeeper", Json::array()}, {"", Json::array()}};
  for (const auto& k : cases) {
    auto r = check(token_body(token).dump(), k.module);
    ASSERT_EQ(r.status, 200) << k.module << ": " << r.body;
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["error_response_code"], 0);
    EXPECT_EQ(j["user_access_info"]["has_access_codes"], k.codes) << k.module;
    EXPECT_EQ(j["user_access_info"]["user_id"], ann);
    EXPECT_EQ(j["user_access_info"]["groups_id"], Json::array({g}));
    EXPECT_EQ(j["user_access_info"]["is_super_user"], false);
  }

  // A user without a role: codes null, the user named.
  const auto bob = s_.user("bob");
  auto r = check(token_body(s_.log_in(bob, "bob")).dump(), "dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  // Null, against the empty array above, lets a caller tell a user without a role from a role
  // without codes for the module.
  EXPECT_TRUE(Json::parse(r.body)["user_access_info"]["has_access_codes"].is_null());
  EXPECT_EQ(Json::parse(r.body)["user_access_info"]["user_id"], bob);

  // A role edit followed by its eviction is seen by the next call.
  s_.exec("DELETE FROM role_module_right WHERE role_id = ? AND module_name = 'dashboard'",
          {static_cast<std::int64_t>(role)});
  s_.exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'dashboard', 64)",
          {static_cast<std::int64_t>(role)});
  // The two statements above go past the cache, so a snapshot with the old code 1 may still be
  // held. Only after this eviction must the next call show 64.
  ASSERT_TRUE(s_.cache->EraseByRole(::tools::testing::test_ctx(), role));
  r = check(token_body(token).dump(), "dashboard");
  EXPECT_EQ(Json::parse(r.body)["user_access_info"]["has_access_codes"], Json::array({64}));

  // A new role that takes the user over, with the user's eviction: the next call has the new codes.
  const auto moved = s_.role("moved", {{"dashboard", {128}}});
  s_.exec("UPDATE app_users SET role_id = ? WHERE id = ?",
          {static_cast<std::int64_t>(moved), static_cast<std::int64_t>(ann)});
  // Only ann's role changed, so the eviction goes by user. Her token stays good: it names the user
  // and not the role, so she need not log in again.
  ASSERT_TRUE(s_.cache->EraseByUser(::tools::testing::test_ctx(), ann));
  r = check(token_body(token).dump(), "dashboard");
  EXPECT_EQ(Json::parse(r.body)["user_access_info"]["has_access_codes"], Json::array({128}));
  // The role deleted (its members lose it), once its eviction ran: no codes.
  s_.exec("UPDATE app_users SET role_id = NULL WHERE role_id = ?", {static_cast<std::int64_t>(moved)});
  // The members are detached first, so no user row is left naming a deleted role.
  s_.exec("DELETE FROM role WHERE id = ?", {static_cast<std::int64_t>(moved)});
  // No user row names the role any more, so a cached snapshot of ann's has to be found by the role
  // it was built for.
  ASSERT_TRUE(s_.cache->EraseByRole(::tools::testing::test_ctx(), moved));
  r = check(token_body(token).dump(), "dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Json::parse(r.body)["user_access_info"]["has_access_codes"].is_null());
}

// The refusals come from different steps of the request: the module secret, the binding of the
// body, the session lookup, the check of the token, the comparison of the two user ids and, after
// the table, the building of the snapshot.
TEST_F(CheckAccess, RefusalsAndTheTrailingSlash) {
  const auto ann = s_.user("ann", s_.role("r", {{"dashboard", {1}}}));
  const auto token = s_.log_in(ann, "ann");
  // Issued by the same token service as a login token, but no session is stored for it, so the
  // session lookup already refuses it.
  auto shared = s_.jwt->JWTCreateSharedToken({.Hash = "some-hash"});
  ASSERT_TRUE(shared);
  const auto logged_out = s_.log_in(s_.user("gone"), "gone");
  // Only the session is removed. The token itself is as it was issued, which shows that a
  // well-formed token alone does not pass.
  ASSERT_TRUE(s_.sessions->DeleteAuthorizedUser(::tools::testing::test_ctx(), logged_out, "gone"));
  // A live session key whose token was not signed with the manager's key.
  ASSERT_TRUE(s_.sessions->SetAuthorizedUser(::tools::testing::test_ctx(), ann, "forged", "not-a-token",
                                             std::chrono::seconds(60)));
  // A token of ann's whose session record names another user (as a user named like a token once made).
  const std::string borrowed = *s_.jwt->IssueJWT({ann});
  // The token gives ann and the record gives ann + 1000, so the handler's comparison of the two
  // fails. The answer is the same as for a missing session, so a caller cannot tell the two cases
  // apart.
  ASSERT_TRUE(s_.sessions->SetAuthorizedUser(::tools::testing::test_ctx(), ann + 1000, "someone", borrowed,
                                             std::chrono::seconds(60)));

  struct Case {
    const char* name;
    std::string body;
    bool secret;
    int status;
    std::string message;
  };
  // An empty object still binds and fails at the session lookup, while broken JSON fails in Bind.
  // "not-a-token" does have a session, so it gets as far as the token check and is answered with
  // 500.
  const Case cases[] = {
      {"no module secret", token_body(token).dump(), false, 401, "Unauthorized"},
      {"not JSON", "{token", true, 400, "received unexpected data types"},
      {"empty object", "{}", true, 400, "session doesn't exist"},
      {"an API token", token_body("0b6f1c2e-2c43-4b8f-9a76-3f1f5d2f6a10").dump(), true, 400, "session doesn't exist"},
      {"a share token", token_body(*shared).dump(), true, 400, "session doesn't exist"},
      {"logged out", token_body(logged_out).dump(), true, 400, "session doesn't exist"},
      {"session without a valid token", token_body("not-a-token").dump(), true, 500, "internal server error"},
      {"another user's session", token_body(borrowed).dump(), true, 400, "session doesn't exist"},
  };
  for (const auto& k : cases) {
    auto r = check(k.body, "dashboard", k.secret);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["message"], k.message) << k.name;
  }
  // A deleted user's live session: the snapshot cannot be built.
  s_.exec("UPDATE app_users SET is_deleted = true WHERE id = ?", {static_cast<std::int64_t>(ann)});
  // ann's session stays live, so the request passes the session and token steps and fails only at
  // the snapshot. The eviction rules out an answer from the cache.
  ASSERT_TRUE(s_.cache->EraseByUser(::tools::testing::test_ctx(), ann));
  auto deleted = check(token_body(token).dump(), "dashboard");
  EXPECT_EQ(deleted.status, 400);
  EXPECT_EQ(Json::parse(deleted.body)["message"], "check_access Handler GetUserAccess GetUserAccessInfo failed");
  // The handler's fixed text is the message and the cause goes into a field of its own. Only its
  // presence is checked, not its wording.
  EXPECT_FALSE(Json::parse(deleted.body)["error"].get<std::string>().empty());

  // The module-side client posts with a trailing slash and follows the 307 with its method and body.
  const auto bob = s_.user("bob", s_.role("r2", {{"dashboard", {2}}}));
  const auto bob_token = s_.log_in(bob, "bob");
  auto redirect = check(token_body(bob_token).dump(), "dashboard", true, "/api/module/v1/check-access/");
  // The fixture's client hands the redirect back as it is. The default client below follows it.
  ASSERT_EQ(redirect.status, 307) << redirect.body;
  ::tools::http_client::Client follow;
  ::tools::http_client::Request req{
      .method = "POST",
      .url = s_.fixture->server->url("/api/module/v1/check-access/"),
      .headers = {{"Module-Name", "dashboard"}, {"Module-Token", kModuleSecret}, {"Content-Type", "application/json"}},
      .body = token_body(bob_token).dump()};
  auto followed = follow.Do(::tools::platform::Ctx(), req);
  ASSERT_TRUE(followed) << followed.error().what();
  ASSERT_EQ(followed->status, 200) << followed->body;
  // Code 2 can come back only if the token in the body and both module headers reached the second
  // request.
  EXPECT_EQ(Json::parse(followed->body)["user_access_info"]["has_access_codes"], Json::array({2}));
}

TEST_F(CheckAccess, ModulesAndLogsPerRole) {
  // Three access rows, one of them disabled: dashboard and manager are listed and notifications is
  // dropped. 1024 is the mask HasLogsAccess asks for, so this role may read the log, while the 4
  // of the plain role below is not enough.
  const auto role = s_.role("r", {{"dashboard", {1}}, {"notifications", {}, true}, {"manager", {1024}}});
  s_.exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'logkeeper', 1)",
          {static_cast<std::int64_t>(role)});  // no access row for logkeeper: not listed
  const auto plain = s_.role("plain", {{"manager", {4}}});
  struct Case {
    const char* name;
    std::optional<std::uint64_t> role;
    bool super_user;
    Json modules;
    bool logs;
  };
  // Null names mean that no rows were read: the handler answers for a super user and for a user
  // without a role before it asks the role store. super_user tells these two apart.
  const Case cases[] = {
      {"role", role, false, Json::array({"dashboard", "manager"}), true},
      {"role without log code", plain, false, Json::array({"manager"}), false},
      {"no role", std::nullopt, false, nullptr, false},
      {"super user", std::nullopt, true, nullptr, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    // Each case gets a user of its own, u0 to u3, so no session or snapshot carries over from one
    // case to the next.
    const std::string name = "u" + std::to_string(n++);
    const auto token = s_.log_in(s_.user(name, k.role, k.super_user), name);
    ::tools::http_client::Headers module{{"Module-Token", kModuleSecret}};
    auto r = s_.call("GET", "/api/module/v1/check-access/modules", token, "", module);
    ASSERT_EQ(r.status, 200) << k.name << ": " << r.body;
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["module_names"], k.modules) << k.name;
    EXPECT_EQ(j["super_user"], k.super_user) << k.name;
    // No module secret here: the logs route is content with the user's token, while the modules
    // call above sends both.
    auto logs = s_.call("GET", "/api/module/v1/check-access/logs", token);
    ASSERT_EQ(logs.status, 200) << k.name << ": " << logs.body;
    EXPECT_EQ(Json::parse(logs.body)["has_access"], k.logs) << k.name;
  }
  // The module route without a user: nothing listed; logs without a user: 401.
  ::tools::http_client::Headers module{{"Module-Token", kModuleSecret}};
  auto anon = s_.call("GET", "/api/module/v1/check-access/modules", "", "", module);
  ASSERT_EQ(anon.status, 200);
  EXPECT_EQ(Json::parse(anon.body), (Json{{"module_names", nullptr}, {"super_user", false}}));
  EXPECT_EQ(s_.call("GET", "/api/module/v1/check-access/logs", "").status, 401);
  // The module secret is missing too, which turns the anonymous 200 above into a 401.
  EXPECT_EQ(s_.call("GET", "/api/module/v1/check-access/modules", "").status, 401);
}

}  // namespace
}  // namespace manager::api::http::module_api::check_access
