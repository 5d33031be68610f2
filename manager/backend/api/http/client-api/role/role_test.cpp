// The role routes through the manager's router, on a fresh database and Redis index; callers come from
// test headers ("Test-User: <id>|super|<codes>").
#include "manager/backend/api/http/client-api/role/role.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/api/http/router_test_support.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::api::http::client_api::role {
namespace {

namespace mm = ::manager::internal::migrations;
namespace repo = ::manager::internal::repository;
namespace uac = ::manager::internal::cache::user_access_cache;
using json = nlohmann::json;

// The leading number is the user id, so these callers rely on SetUp inserting admin, reader and
// root first, in that order.
constexpr const char* kAdmin = "1||16";  // holds the roles right
constexpr const char* kReader = "2||4";  // does not
constexpr const char* kSuper = "3|super|";

class RoleRoutes : public ::testing::Test {
 protected:
  // Builds the chain from database to HTTP server for each test. A failed migration stops here,
  // and gtest then skips the test body.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    // The order fixes the ids on a fresh database: admin 1, reader 2, root 3, ann 4, bob 5. The
    // tests use 4 and 5 directly as members, so new names belong at the end.
    for (const char* name : {"admin", "reader", "root", "ann", "bob"}) user(name);
    auto extractor = ::db_connector::tx::NewDBExtractor(pg_.pool());
    roles_ = repo::role_repo::NewRoleRepo(extractor);
    // The use case, the handler and the tests share this cache, so a test can plant a snapshot and
    // then see whether a request removed it.
    cache_ = uac::NewRedisCache(redis_.client());
    auto uc = ruc::NewUseCase(::db_connector::tx::NewDBInjector(pg_.pool()), extractor,
                              ::manager::internal::services::role_model_service::NewRoleModelService(), roles_,
                              repo::users_repo::NewUsersRepo(extractor), cache_);
    // Kept as a member so that a test can stop it and thereby wait for work queued after an
    // answer.
    after_ = std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{.name = "after"});
    handler_ = std::make_unique<Handler>(uc, ::tools::rest_service::NewRestService(), cache_, after_);
    testing::ResourceHandlers hs;
    hs.add(bind(*handler_, role_routes()));
    fx_ = std::make_unique<testing::Fixture>("secret", true, std::move(hs));
  }

  // The given name also becomes the last name, with first name F, which is why lists show the
  // author as "root F".
  std::uint64_t user(const std::string& name) {
    auto row = conn_->query_row(
        ::tools::testing::test_ctx(),
        "INSERT INTO app_users (create_date, update_date, username, first_name, last_name, middle_name)"
        " VALUES (now(), now(), ?, 'F', ?, '') RETURNING id",
        {name, name});
    return static_cast<std::uint64_t>(*row->get<std::int64_t>("id"));
  }

  struct Answer {
    int status = 0;
    json body;
  };
  // Sends one request as the given caller. The default body is JSON null and is not sent. An empty
  // answer leaves the result's body null, and one that isn't JSON gives a discarded value instead
  // of throwing, so the status can still be checked.
  Answer call(const std::string& method, const std::string& path, const std::string& caller, const json& body = {}) {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = fx_->server->url(path);
    r.headers = {{"Test-User", caller}, {"Content-Type", "application/json"}};
    if (!body.is_null()) r.body = body.dump();
    auto res = fx_->client.Do(::tools::platform::Ctx(), r);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return an Answer.
    EXPECT_TRUE(res) << res.error().what();
    Answer a{res->status, json()};
    if (!res->body.empty()) a.body = json::parse(res->body, nullptr, false);
    return a;
  }

  // Leaves out role_preset and redirect_link; a test that needs one adds it to the returned
  // object.
  static json role_body(const std::string& name, json module_rights, json users = json::array()) {
    return {{"name", name}, {"description", "d"}, {"users", users}, {"module_rights", module_rights}};
  }

  // The query must name its result column n.
  std::int64_t count(const std::string& sql, ::tools::db::Params p = {}) {
    return *conn_->query_row(::tools::testing::test_ctx(), sql, p)->get<std::int64_t>("n");
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb redis_;
  // Members are destroyed in reverse order, so the fixture with its server goes before the handler
  // its routes were bound to, and the database and Redis outlive everything that uses them.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<repo::role_repo::Repository> roles_;
  std::shared_ptr<uac::Interface> cache_;
  std::shared_ptr<::tools::platform::Executor> after_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<testing::Fixture> fx_;
};

// Module rows from module_rights, one table of requests: what is stored, or the error answered.
TEST_F(RoleRoutes, ModuleRowsFromTheRequest) {
  struct Case {
    const char* name;
    json module_rights;
    int status;
    std::string error_key;   // key under errors
    std::string error_rule;  // its "key"
    // Expected rows after a success: one right row per listed code, one access row per module, and
    // the access rows marked disabled. Codes {4, 4} plus {4096} give 3 right rows over 2 access
    // rows.
    std::int64_t right_rows, access_rows, disabled_rows;
  };
  const json null = nullptr;
  std::vector<Case> cases = {
      {"one code and an empty module",
       json::array({{{"module_name", "manager"}, {"rights", {4}}, {"module_access", true}},
                    {{"module_name", "dashboard"}, {"rights", json::array()}, {"module_access", true}}}),
       200, "", "", 1, 2, 0},
      {"a module twice, one of them null",
       json::array({{{"module_name", "manager"}, {"rights", {4}}, {"module_access", true}},
                    {{"module_name", "manager"}, {"rights", null}, {"module_access", true}}}),
       400, "duplicated", "module_rights.module_name manager", 0, 0, 0},
      {"only null rights", json::array({{{"module_name", "manager"}, {"rights", null}, {"module_access", true}}}), 400,
       "", "module_rights.rights", 0, 0, 0},
      {"rights key missing", json::array({{{"module_name", "manager"}, {"module_access", true}}}), 400, "",
       "module_rights.rights", 0, 0, 0},
      {"a code twice, and another module's own bit",
       json::array({{{"module_name", "manager"}, {"rights", {4, 4}}, {"module_access", true}},
                    {{"module_name", "dashboard"}, {"rights", {4096}}, {"module_access", true}}}),
       200, "", "", 3, 2, 0},
      {"closed module keeps its codes",
       json::array({{{"module_name", "manager"}, {"rights", {8}}, {"module_access", false}}}), 200, "", "", 1, 1, 1},
      {"no module at all", json::array(), 400, "module_rights", "required", 0, 0, 0},
  };
  // Codes no role model defines: every bit at once, several bits, none, one the manager's model lacks.
  for (auto [module, code] : std::vector<std::pair<const char*, std::int64_t>>{
           {"manager", -1}, {"manager", 3}, {"manager", 4096}, {"dashboard", -1}, {"dashboard", 6}, {"dashboard", 0}}) {
    json entries = json::array({{{"module_name", module}, {"rights", {code}}, {"module_access", true}}});
    // A dashboard case gets a valid manager entry beside it, leaving the undefined code as the
    // only thing wrong. A manager case can't have one, because a module listed twice is refused as
    // duplicated.
    if (std::string(module) != "manager")
      entries.push_back({{"module_name", "manager"}, {"rights", {4}}, {"module_access", true}});
    cases.push_back({"undefined code", entries, 400, "module_rights.rights", "defined", 0, 0, 0});
  }
  // Numbers the role names by case, refused cases included, so that names never collide. The reads
  // after the loop rely on this: role0 is the first case and role4 the fifth, so a case inserted
  // before them shifts those names.
  int n = 0;
  for (const auto& c : cases) {
    // Several cases share the name "undefined code", so the trace adds the request's JSON to tell
    // them apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.module_rights.dump());
    auto a = call("POST", "/api/v1/role", kAdmin, role_body("role" + std::to_string(n++), c.module_rights));
    ASSERT_EQ(a.status, c.status) << a.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(a.body["code"], "validation error");
      EXPECT_EQ(a.body["errors"][c.error_key]["key"], c.error_rule) << a.body.dump();
      // Matches the rule, not the key: these are the requests that hold no right at all, reported
      // under the empty key. Undefined codes carry "module_rights.rights" as their key instead and
      // have the rule "defined".
      if (c.error_rule == "module_rights.rights") {
        EXPECT_EQ(a.body["errors"][""]["condition"], "Total rights min = 1");
      }
      continue;
    }
    const auto id = a.body["row"]["id"].get<std::int64_t>();
    EXPECT_EQ(a.body["row"]["owner_id"], 1);
    EXPECT_EQ(count("SELECT count(*) AS n FROM role_module_right WHERE role_id = ?", {id}), c.right_rows);
    EXPECT_EQ(count("SELECT count(*) AS n FROM role_module_access WHERE role_id = ?", {id}), c.access_rows);
    EXPECT_EQ(count("SELECT count(*) AS n FROM role_module_access WHERE role_id = ? AND disabled", {id}),
              c.disabled_rows);
  }
  // reading back: "dashboard" with rights [], codes listed twice come back twice
  auto first = call("GET", "/api/v1/role/" + std::to_string(roles_->GetRoleByName({}, "role0")->Base.Id), kReader);
  ASSERT_EQ(first.status, 200);
  // Without this flag the loop would also pass if the dashboard module were missing from the
  // answer.
  bool saw_dashboard = false;
  for (const auto& m : first.body["role_modules"]) {
    if (m["module_name"] == "dashboard") {
      saw_dashboard = true;
      EXPECT_EQ(m["rights"], json::array());
    }
  }
  EXPECT_TRUE(saw_dashboard) << first.body.dump();
  auto twice = call("GET", "/api/v1/role/" + std::to_string(roles_->GetRoleByName({}, "role4")->Base.Id), kReader);
  for (const auto& m : twice.body["role_modules"]) {
    EXPECT_EQ(m["rights"], m["module_name"] == "manager" ? json({4, 4}) : json({4096})) << twice.body.dump();
  }
}

// Who may change roles, the name rule, missing roles.
TEST_F(RoleRoutes, RightsNamesAndMissingRoles) {
  const json rights = json::array({{{"module_name", "manager"}, {"rights", {4}}, {"module_access", true}}});
  // The reader is refused on all three changing routes, although the same caller may read roles
  // and validate names in these tests.
  EXPECT_EQ(call("POST", "/api/v1/role", kReader, role_body("r", rights)).status, 403);
  // The super caller lists no codes at all and still may create a role.
  auto made = call("POST", "/api/v1/role", kSuper, role_body("Viewer", rights));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const auto id = std::to_string(made.body["row"]["id"].get<std::int64_t>());
  EXPECT_EQ(call("PUT", "/api/v1/role/" + id, kReader, role_body("x", rights)).status, 403);
  EXPECT_EQ(call("DELETE", "/api/v1/role?ids=" + id, kReader).status, 403);

  // The name is now held by the role just made, so creating it again fails as a field error on
  // name with an empty message.
  auto taken = call("POST", "/api/v1/role", kAdmin, role_body("Viewer", rights));
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body["errors"]["name"]["key"], "exists");
  EXPECT_EQ(taken.body["message"], "");
  // This second role is needed by the next check: renaming "Viewer" to "viewer" must then collide
  // with another role, not with itself.
  EXPECT_EQ(call("POST", "/api/v1/role", kAdmin, role_body("viewer", rights)).status, 200);  // other letter case
  EXPECT_EQ(call("PUT", "/api/v1/role/" + id, kAdmin, role_body("viewer", rights)).body["errors"]["name"]["key"],
            "exists");
  EXPECT_EQ(call("PUT", "/api/v1/role/" + id, kAdmin, role_body("Viewer", rights)).status, 200);  // its own name
  // With its own id a role may keep its name. The same name without an id counts as a new role's
  // and is taken.
  EXPECT_EQ(call("POST", "/api/v1/role/validate", kReader, {{"id", std::stoi(id)}, {"name", "Viewer"}}).body,
            json({{"ok", true}}));
  EXPECT_EQ(call("POST", "/api/v1/role/validate", kReader, {{"name", "Viewer"}}).body["errors"]["name"]["key"],
            "exists");

  // lengths count characters, after trimming
  std::string long_name;
  // Each letter takes two bytes in UTF-8, so the name is 500 bytes long but 250 characters. It
  // passes a limit of 250 only if characters are counted, and one more letter breaks it.
  for (int i = 0; i < 250; ++i) long_name += "я";
  EXPECT_EQ(call("POST", "/api/v1/role", kAdmin, role_body("  " + long_name + " ", rights)).body["row"]["name"],
            long_name);
  auto too_long = call("POST", "/api/v1/role", kAdmin, role_body(long_name + "я", rights));
  EXPECT_EQ(too_long.body["errors"]["name"]["key"], "max");
  EXPECT_EQ(call("POST", "/api/v1/role", kAdmin, role_body("   ", rights)).body["errors"]["name"]["key"], "required");

  // "Other" is a free name, so the missing role is the only reason left for an error.
  auto missing = call("PUT", "/api/v1/role/99999", kAdmin, role_body("Other", rights));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["message"], "role not found");
  EXPECT_EQ(call("GET", "/api/v1/role/99999", kReader).status, 404);
  // Zero breaks the rule on the id itself and gives 400, while 99999 is well formed and gives 404
  // because no such role exists.
  EXPECT_EQ(call("GET", "/api/v1/role/0", kReader).status, 400);
  EXPECT_EQ(call("DELETE", "/api/v1/role?ids=99999", kAdmin).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/role", kAdmin).status, 400);
  // One known id is enough for success: the unknown one is passed over, whereas a request with
  // only unknown ids answers 404. A successful deletion has no body.
  auto both = call("DELETE", "/api/v1/role?ids=" + id + "&ids=99999", kAdmin);
  EXPECT_EQ(both.status, 200);
  EXPECT_TRUE(both.body.is_null());
  EXPECT_EQ(call("GET", "/api/v1/role/" + id, kReader).status, 404);
}

// A change replaces the membership whole and evicts the snapshots of everyone it touched: users cached
// under the role, and users moved onto it from another role.
TEST_F(RoleRoutes, ChangeReplacesMembershipAndEvictsSnapshots) {
  const json rights = json::array({{{"module_name", "manager"}, {"rights", {4}}, {"module_access", true}}});
  // Bob (5) starts in "other" and ann (4) in "main", so the later edit has one user to remove and
  // one to move in.
  auto other = call("POST", "/api/v1/role", kAdmin, role_body("other", rights, {5}));  // bob
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.body["users"][0]["username"], "bob");
  const auto other_id = other.body["row"]["id"].get<std::uint64_t>();
  auto made = call("POST", "/api/v1/role", kAdmin, role_body("main", rights, {4}));  // ann
  ASSERT_EQ(made.status, 200);
  const auto id = made.body["row"]["id"].get<std::uint64_t>();
  ::app_types::type_module::UserAccessInfo info;
  info.has_access_codes = std::vector<std::int64_t>{4};
  // Plants a snapshot for each user under that user's current role: ann under "main", bob under
  // "other". Evicting by the role "main" alone would miss bob's.
  ASSERT_TRUE(cache_->Set(::tools::testing::test_ctx(), "manager", 4, id, info));
  ASSERT_TRUE(cache_->Set(::tools::testing::test_ctx(), "manager", 5, other_id, info));

  // Replaces ann with bob. The id 999 belongs to no user and is dropped without an error, so the
  // answer lists one user.
  auto changed = call("PUT", "/api/v1/role/" + std::to_string(id), kAdmin, role_body("main", rights, {5, 999}));
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  ASSERT_EQ(changed.body["users"].size(), 1u);
  EXPECT_EQ(changed.body["users"][0]["username"], "bob");
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE username = 'ann' AND role_id IS NULL"), 1);
  // No waiting is needed here, because an edit evicts before it answers. Ann's snapshot goes with
  // the role, bob's by his user id.
  EXPECT_FALSE(cache_->Get(::tools::testing::test_ctx(), "manager", 4));
  EXPECT_FALSE(cache_->Get(::tools::testing::test_ctx(), "manager", 5));

  // deleting evicts after the answer
  ASSERT_TRUE(cache_->Set(::tools::testing::test_ctx(), "manager", 5, id, info));
  ASSERT_EQ(call("DELETE", "/api/v1/role?ids=" + std::to_string(id), kAdmin).status, 200);
  // Draining finishes the queued work before the cache is read. Without it the check would race
  // with the eviction.
  after_->stop(::tools::platform::Executor::StopMode::drain);
  EXPECT_FALSE(cache_->Get(::tools::testing::test_ctx(), "manager", 5));
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE username = 'bob' AND role_id IS NULL"), 1);
}

// Lists: literal % and _, no redirect_link, owners of the page's roles.
TEST_F(RoleRoutes, ListSearchOwnersAndValidation) {
  const json rights = json::array({{{"module_name", "manager"}, {"rights", {4}}, {"module_access", true}}});
  // This name contains both LIKE wildcards and "1000 sure" has neither, so a search that treated
  // them as wildcards would match two roles instead of one.
  auto body = role_body("100%_sure", rights);
  // Stored with the role, yet the list is expected to return it as an empty string.
  body["redirect_link"] = "/x";
  ASSERT_EQ(call("POST", "/api/v1/role", kAdmin, body).status, 200);
  ASSERT_EQ(call("POST", "/api/v1/role", kSuper, role_body("1000 sure", rights)).status, 200);
  auto all = call("GET", "/api/v1/role", kReader);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["total"], 2);
  EXPECT_EQ(all.body["rows"][0]["name"], "1000 sure");  // newest first
  EXPECT_EQ(all.body["rows"][1]["redirect_link"], "");
  EXPECT_EQ(all.body["rows"][0]["author"], "root F");
  // The two roles were created by different callers, admin and root, so both appear as owners.
  EXPECT_EQ(all.body["owners"].size(), 2u);
  // The query decodes to "0%". Taken literally it is found only in "100%_sure"; as a pattern it
  // would match "1000 sure" too.
  auto pct = call("GET", "/api/v1/role?search=0%25", kReader);
  EXPECT_EQ(pct.body["total"], 1);
  EXPECT_EQ(call("GET", "/api/v1/role?search=_", kReader).body["total"], 1);
  // Search ignores letter case, unlike role names, where "Viewer" and "viewer" are different.
  EXPECT_EQ(call("GET", "/api/v1/role?search=SURE", kReader).body["total"], 2);
  // Each value breaks one binding rule: an unlisted column, a column with extra text, a limit just
  // outside 1 to 250, a negative offset, and a lower-case direction.
  for (const char* bad :
       {"order_by=password", "order_by=name;drop", "limit=0", "limit=251", "offset=-1", "order_direction=asc"}) {
    EXPECT_EQ(call("GET", std::string("/api/v1/role?") + bad, kReader).status, 400) << bad;
  }
  // Both names begin with "100", so the next character decides, and '%' is expected to sort before
  // '0'.
  auto ordered = call("GET", "/api/v1/role?order_by=name&order_direction=ASC&limit=1", kReader);
  EXPECT_EQ(ordered.body["rows"].size(), 1u);
  EXPECT_EQ(ordered.body["rows"][0]["name"], "100%_sure");
  EXPECT_EQ(call("GET", "/api/v1/role?order_by=password", kReader).body["errors"]["order_by"]["key"], "oneof");
}

// Two creations of one name at once: exactly one succeeds. A role whose rows cannot be read is an error,
// never a role without rights.
TEST_F(RoleRoutes, ConcurrentNamesAndUnreadableRows) {
  const json rights = json::array({{{"module_name", "manager"}, {"rights", {4}}, {"module_access", true}}});
  // Repeated rounds, each with a new name, give the four requests more chances to overlap.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "twin" + std::to_string(round);
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    // The index is captured by value because the loop changes it.
    std::vector<int> statuses(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back(
          [&, i] { statuses[i] = call("POST", "/api/v1/role", kAdmin, role_body(name, rights)).status; });
    }
    // All threads must finish before the statuses are read and before the locals they refer to go
    // out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << name;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 3) << name;
    // Asks the table as well, so a duplicate row hidden behind a 400 answer would still be
    // noticed.
    EXPECT_EQ(count("SELECT count(*) AS n FROM role WHERE name = ?", {name}), 1);
  }
  const auto id = std::to_string(roles_->GetRoleByName({}, "twin0")->Base.Id);
  // Renaming the table makes reading the rights fail while the role's own row stays readable, the
  // case where an answer without rights could pass for a real one.
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(), "ALTER TABLE role_module_right RENAME TO role_module_right_away"));
  auto broken = call("GET", "/api/v1/role/" + id, kReader);
  // The name is restored before the answer is checked, so the final read works again and shows
  // that the right 4 was there all along.
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(), "ALTER TABLE role_module_right_away RENAME TO role_module_right"));
  EXPECT_EQ(broken.status, 500) << broken.body.dump();
  EXPECT_EQ(call("GET", "/api/v1/role/" + id, kReader).body["role_modules"][0]["rights"], json({4}));
}

}  // namespace
}  // namespace manager::api::http::client_api::role
