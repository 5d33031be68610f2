// The dashboard's entity rights on a migrated dashboard schema, with the manager's users and groups from a
// loopback manager answering as its module API does (the real manager is not started for these).
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::internal::services::access_rights_service {
namespace {

namespace uc = ::tools::user_context;
namespace gw = ::tools::remote::gateway_client::testing;
namespace se = ::tools::server_errors;
using ::app_types::type_module::UserAccessInfo;
using ::tools::http::Context;
using ::tools::platform::Ctx;

// GET /api/module/v1/user and /group: the listed ids the manager knows (users 1..99, groups 1..9), in the
// order asked.
struct FakeManager {
  // Both handlers capture this, so they are tied to the address of this object. The routes are
  // registered before the server is built from the engine at the end.
  FakeManager() {
    auto& g = e.group("/api/module/v1");
    g.GET("/user", [this](Context& c) {
      count();
      nlohmann::json a = nlohmann::json::array();
      // An id outside the known range is left out of the array and the answer is still 200, so an
      // unknown user shows up as a missing record and not as an error. Asking for 3 and 500
      // returns only {"id": 3, "username": "u3"}.
      for (auto& id : c.request().query().at("ids"))
        if (std::stoull(id) < 100) a.push_back({{"id", std::stoull(id)}, {"username", "u" + id}});
      c.json(200, a);
    });
    g.GET("/group", [this](Context& c) {
      count();
      nlohmann::json a = nlohmann::json::array();
      for (auto& id : c.request().query().at("ids"))
        if (std::stoull(id) < 10) a.push_back({{"id", std::stoull(id)}, {"name", "g" + id}});
      c.json(200, a);
    });
    // Built last, so no request can arrive before both routes exist.
    s = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  // Users and groups may be asked for at the same time, so the counter is raised under the mutex.
  void count() {
    std::lock_guard lk(m);
    ++calls;
  }
  ::tools::http::Engine e{};
  // Built from e, which is declared first and therefore outlives it.
  std::unique_ptr<::tools::http::testing::TestServer> s{};
  std::mutex m{};
  // Requests answered on either route. A test compares the value before and after a call to show
  // that the manager was not asked.
  int calls = 0;
};

class DashboardRights : public ::testing::Test {
 protected:
  // The schema is migrated first because everything after it works on its tables. The gateway
  // learns the manager's address before the client that looks it up is made.
  void SetUp() override {
    conn_ = pg_.connect();
    auto runner = migrations::new_runner(*conn_, "1.7.0.5");
    ASSERT_TRUE(runner);
    auto migrated = (*runner)->migrate(ctx_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    gateway_.set("manager", manager_.s->url(""));
    // The repository works on connections of the pool, while sql() and listed() use conn_. What
    // one side writes is visible to the other only once it is committed.
    repo_ = NewAccessRightsRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
    auto client = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway_, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions());
    service_ = NewAccessRightsService(repo_, client, log_.logger);
  }

  // Makes the context of a calling user. Without info the context carries no user at all, which is
  // a different case from info whose user_id is empty; the tests use both.
  Ctx as(std::optional<UserAccessInfo> info) {
    if (!info) return uc::UserContext::New(ctx_);
    return uc::UserContext::New(ctx_, {uc::WithUserInfo(std::make_shared<UserAccessInfo>(*info))});
  }
  // An ordinary user, never a super user. Groups may be absent (nullopt) or an empty list, and the
  // two are kept apart so that both can be tested.
  static UserAccessInfo user(std::uint64_t id, std::optional<std::vector<std::uint64_t>> groups) {
    return UserAccessInfo{.has_access_codes = std::nullopt, .user_id = id, .groups_id = groups, .is_super_user = false};
  }
  // ASSERT_TRUE leaves only this helper. The calling test is marked as failed but goes on with its
  // next line.
  void sql(const std::string& text) {
    auto r = conn_->exec_script(ctx_, text);
    ASSERT_TRUE(r) << text << ": " << r.error().what();
  }
  // The projects of the table the narrowed query lets through.
  std::set<std::uint64_t> listed(const Ctx& c, AccessRight right) {
    // The service only builds the condition and the caller's rights are already inside it, so c is
    // needed here and not when the statement runs on conn_ with ctx_.
    auto q = service_->QueryAccessRights(c, {.Entity = kEntityProject, .Right = right}).table("project").select("id");
    auto s = q.to_sql(::tools::db::Dialect::Postgres);
    auto rs = conn_->query(ctx_, s.text, s.params);
    EXPECT_TRUE(rs) << rs.error().what();
    std::set<std::uint64_t> out;
    // A failed statement has been recorded by EXPECT_TRUE above, since ASSERT_TRUE cannot be used
    // in a function that returns a value. The set then stays empty and the result is not
    // dereferenced.
    if (rs)
      for (const auto& r : rs->rows) out.insert(static_cast<std::uint64_t>(*r.get<std::int64_t>("id")));
    return out;
  }

  ::tools::testing::PgDatabase pg_;
  // Declared after pg_, so the connection is destroyed before the database object it came from.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  Ctx ctx_ = ::tools::testing::test_ctx();
  FakeManager manager_;
  gw::FakeGateway gateway_;
  gw::MemoryLog log_;
  std::shared_ptr<AccessRightsRepo> repo_;
  std::shared_ptr<Service> service_;
};

// Each case is one project with its rows; every operation must give the same level.
TEST_F(DashboardRights, EveryOperationAgreesOnEachCase) {
  // The caller is user 7 and belongs to all three groups; user 8 only owns projects or holds rows
  // the caller must not profit from.
  constexpr std::uint64_t me = 7, other = 8, g1 = 1, g2 = 2, g3 = 3;
  // One rights row: group decides whether holder is a group id or a user id.
  struct Grant {
    bool group;
    std::uint64_t holder;
    AccessRight level;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> owner;  // absent: no owner row
    std::vector<Grant> grants;
    // The level the caller must end up with, whichever operation is asked.
    AccessRight want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no rows at all", std::nullopt, {}, 0},
      {"own row 1 beside group 3", other, {{false, me, 1}, {true, g3, 3}}, 1},
      {"groups 1 and 2", other, {{true, g1, 1}, {true, g2, 2}}, 2},
      {"owner with own row 1", me, {{false, me, 1}}, 3},
      {"own row 0 hides group 3", other, {{false, me, 0}, {true, g3, 3}}, 0},
      {"another user's row", other, {{false, other, 3}}, 0},
      {"group row without owner row", std::nullopt, {{true, g2, 2}}, 2},
  };
  // clang-format on
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Project ids run from 100 to 106 and so never equal a user id (7, 8) or a group id (1 to 3);
    // a condition that compared the wrong column could not pass by coincidence.
    const std::uint64_t id = 100 + i;
    ids.push_back(id);
    sql("INSERT INTO project (id, name) VALUES (" + std::to_string(id) + ", 'p')");
    // Without an owner the project has no owners row, which lets the last case show that a group
    // row of level 2 still counts.
    if (cases[i].owner) {
      ASSERT_TRUE(repo_->CreateOwner(ctx_, kEntityProject, id, *cases[i].owner));
    }
    for (const auto& g : cases[i].grants) {
      auto st = g.group ? repo_->CreateGroups(ctx_, kEntityProject, id, {{.GroupId = g.holder, .AccessRight = g.level}})
                        : repo_->CreateUsers(ctx_, kEntityProject, id, {{.UserId = g.holder, .AccessRight = g.level}});
      ASSERT_TRUE(st) << st.error().what();
    }
  }
  const auto c = as(user(me, std::vector<std::uint64_t>{g1, g2, g3}));
  auto map = service_->GetAccessRightsMap(c, {.Entity = kEntityProject, .EntityIDs = ids});
  ASSERT_TRUE(map) << map.error().what();
  // Each case is checked against all three levels. With groups 1 and 2 the level is 2, so project
  // 102 must be allowed and listed at levels 1 and 2, and refused and missing from the list at 3.
  for (AccessRight level = 1; level <= 3; ++level) {
    // One statement lists all projects of this level, so it is run once outside the loop over the
    // cases.
    const auto visible = listed(c, level);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + " at level " + std::to_string(level));
      const auto want = cases[i].want;
      auto got = service_->GetAccessRight(c, {.Entity = kEntityProject, .EntityID = ids[i]});
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, want);
      auto has = service_->HasAccessRights(c, {.Entity = kEntityProject, .EntityID = ids[i], .Right = level});
      ASSERT_TRUE(has) << has.error().what();
      EXPECT_EQ(has->allowed, want >= level);
      EXPECT_EQ(has->level, want);
      // The map may leave out a project the caller cannot reach; a missing key is read as level 0.
      EXPECT_EQ(map->contains(ids[i]) ? map->at(ids[i]) : 0, want);
      EXPECT_EQ(*service_->HasAllAccessRights(c, {.Entity = kEntityProject, .EntityIDs = {ids[i]}, .Right = level}),
                want >= level);
      EXPECT_EQ(visible.contains(ids[i]), want >= level);
    }
  }
  // With nothing to check, even level 3 is granted to a known user. The next line shows that one
  // project without rows is enough to refuse level 1.
  EXPECT_TRUE(*service_->HasAllAccessRights(c, {.Entity = kEntityProject, .EntityIDs = {}, .Right = 3}));
  EXPECT_FALSE(*service_->HasAllAccessRights(c, {.Entity = kEntityProject, .EntityIDs = {ids[0]}, .Right = 1}));

  // A user in no groups (none listed, or no list) keeps only what is owned or granted directly.
  for (auto groups : {std::optional<std::vector<std::uint64_t>>{}, std::optional(std::vector<std::uint64_t>{})}) {
    const auto lonely = as(user(me, groups));
    // Project 101 stays through the own row of level 1 and project 103 through ownership. Projects
    // 102 and 106 were reachable through groups alone and disappear.
    EXPECT_EQ(listed(lonely, 1), (std::set<std::uint64_t>{ids[1], ids[3]}));
    EXPECT_EQ(*service_->GetAccessRight(lonely, {.Entity = kEntityProject, .EntityID = ids[2]}), 0);
  }
  // No user: nothing, without an error.
  auto anonymous = user(me, std::nullopt);
  // The context still carries user info here, but without an id, so it must be treated like a
  // context without info.
  anonymous.user_id.reset();
  for (const auto& nobody : {as(std::nullopt), as(anonymous)}) {
    EXPECT_TRUE(listed(nobody, 1).empty());
    EXPECT_EQ(*service_->GetAccessRight(nobody, {.Entity = kEntityProject, .EntityID = ids[3]}), 0);
    EXPECT_TRUE(service_->GetAccessRightsMap(nobody, {.Entity = kEntityProject, .EntityIDs = ids})->empty());
    // For a known user an empty parameter list is granted, so this refusal shows that the missing
    // user is decided before the empty list is. The next line shows the same for
    // HasAllAccessRights.
    EXPECT_FALSE(*service_->HasAnyAccessRights(nobody, {}));
    EXPECT_FALSE(*service_->HasAllAccessRights(nobody, {.Entity = kEntityProject, .EntityIDs = {}, .Right = 1}));
  }
  // A super user holds 3 on everything, an entity without rows included.
  auto boss = user(me, std::nullopt);
  boss.is_super_user = true;
  // All seven projects are listed at level 3, including 100, which has no rows, and 104, where the
  // own row of level 0 hides the group from an ordinary user.
  EXPECT_EQ(listed(as(boss), 3).size(), cases.size());
  // No project 999 was inserted: a super user's level does not depend on the entity existing.
  EXPECT_EQ(*service_->GetAccessRight(as(boss), {.Entity = kEntityProject, .EntityID = 999}), 3);
}

TEST_F(DashboardRights, AnyAccessCountsLevelOneAndAbove) {
  constexpr std::uint64_t me = 7, g1 = 1;
  // Widget 1: an own row of level 0; widget 2: a group row of level 0; project 5: viewable through a group.
  ASSERT_TRUE(repo_->CreateUsers(ctx_, kEntityWidget, 1, {{.UserId = me, .AccessRight = 0}}));
  // A row of level 0 exists but grants nothing, so finding a row is not enough; its level must be
  // compared too.
  ASSERT_TRUE(repo_->CreateGroups(ctx_, kEntityWidget, 2, {{.GroupId = g1, .AccessRight = 0}}));
  ASSERT_TRUE(repo_->CreateGroups(ctx_, kEntityProject, 5, {{.GroupId = g1, .AccessRight = 1}}));
  ASSERT_TRUE(repo_->CreateOwner(ctx_, kEntityComponent, 9, me));
  const auto c = as(user(me, std::vector<std::uint64_t>{g1}));
  struct Case {
    const char* name;
    std::vector<VerifyAnyParams> params;
    bool want;
  };
  // Grants are looked up by type and id together: project 5 is viewable, yet widget 5 is refused.
  // One reachable entity is enough, so widget 3, which has no rows, does not spoil the pair with
  // project 5.
  const std::vector<Case> cases = {
      {"no parameters", {}, true},
      {"own row of level 0", {{kEntityWidget, 1}}, false},
      {"group row of level 0", {{kEntityWidget, 2}}, false},
      {"unreachable widget and viewable project", {{kEntityWidget, 3}, {kEntityProject, 5}}, true},
      {"the same id of another type", {{kEntityWidget, 5}}, false},
      {"owned component", {{kEntityWidget, 1}, {kEntityComponent, 9}}, true},
  };
  for (const auto& k : cases) {
    auto got = service_->HasAnyAccessRights(c, k.params);
    ASSERT_TRUE(got) << k.name << ": " << got.error().what();
    EXPECT_EQ(*got, k.want) << k.name;
  }
}

// The narrowing agrees with the map on random grants (own rows, groups and owners mixed).
TEST_F(DashboardRights, QueryAgreesWithTheMapOnRandomGrants) {
  constexpr std::uint64_t me = 7;
  // The seed is fixed and the C++ standard defines the output of mt19937, so every run draws the
  // same grants and a failure can be repeated.
  std::mt19937 rnd(12345);
  std::vector<std::uint64_t> ids;
  std::string inserts;
  for (std::uint64_t id = 1; id <= 200; ++id) {
    ids.push_back(id);
    inserts += "INSERT INTO project (id, name) VALUES (" + std::to_string(id) + ", 'p');";
  }
  sql(inserts);
  // Keeps one row for each pair of project and holder. A repeated draw is skipped, so the level
  // drawn first stands.
  std::set<std::pair<std::uint64_t, std::uint64_t>> used_users, used_groups;
  std::set<std::uint64_t> owned;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t id = 1 + rnd() % 200;
    // Level 0 is drawn as well, so own rows that hide better group rows occur among the data.
    const AccessRight level = rnd() % 4;
    // One draw in five tries an owner, one an own row for user 7 or 8, and the remaining three a
    // group row.
    switch (rnd() % 5) {
      case 0:
        if (owned.insert(id).second) {
          ASSERT_TRUE(repo_->CreateOwner(ctx_, kEntityProject, id, rnd() % 3 ? 8 : me));
        }
        break;
      case 1: {
        const std::uint64_t who = rnd() % 2 ? me : 8;
        if (used_users.insert({id, who}).second) {
          ASSERT_TRUE(repo_->CreateUsers(ctx_, kEntityProject, id, {{.UserId = who, .AccessRight = level}}));
        }
        break;
      }
      default: {
        // Groups 1 to 6 are drawn but the caller is only in 1 to 3, so about half of the group
        // rows must have no effect.
        const std::uint64_t g = 1 + rnd() % 6;
        if (used_groups.insert({id, g}).second) {
          ASSERT_TRUE(repo_->CreateGroups(ctx_, kEntityProject, id, {{.GroupId = g, .AccessRight = level}}));
        }
      }
    }
  }
  const auto c = as(user(me, std::vector<std::uint64_t>{1, 2, 3}));
  auto map = service_->GetAccessRightsMap(c, {.Entity = kEntityProject, .EntityIDs = ids});
  ASSERT_TRUE(map) << map.error().what();
  for (AccessRight level = 1; level <= 3; ++level) {
    std::set<std::uint64_t> want;
    // The expected set is taken from the map and not worked out again here. Projects missing from
    // the map count as level 0 and never enter it.
    for (auto [id, l] : *map)
      if (l >= level) want.insert(id);
    EXPECT_EQ(listed(c, level), want) << "level " << level;
  }
}

TEST_F(DashboardRights, ManagerDetailsFilterAndLoad) {
  // The fake manager knows users below 100 and groups below 10.
  std::vector<models::UsersRights> asked_users{{.user_id = 3, .access_right = 1},
                                               {.user_id = 500, .access_right = 2},
                                               {.user_id = 3, .access_right = 2},
                                               {.user_id = 4, .access_right = 3}};
  std::vector<models::GroupsRights> asked_groups{{.group_id = 50, .access_right = 1},
                                                 {.group_id = 2, .access_right = 2}};
  const auto c = as(user(7, std::nullopt));
  // The tasks write to the lists through the pointers, so the lists must outlive them and are read
  // only after the wait. The null list must finish without an error.
  auto st = tools::WaitFirstError(c, {service_->FilterUsers(c, &asked_users), service_->FilterGroups(c, &asked_groups),
                                      service_->FilterUsers(c, nullptr)});
  ASSERT_TRUE(st) << st.error().what();
  ASSERT_EQ(asked_users.size(), 2u);  // 500 unknown; 3 once, with its last level
  EXPECT_EQ(asked_users[0].user_id, 3u);
  // The repeated user 3 keeps the level of its later row, 2 and not 1.
  EXPECT_EQ(asked_users[0].access_right, 2);
  ASSERT_TRUE(asked_users[0].user);
  EXPECT_EQ(asked_users[0].user->username, "u3");
  EXPECT_EQ(asked_users[1].user_id, 4u);
  ASSERT_EQ(asked_groups.size(), 1u);
  EXPECT_EQ(asked_groups[0].group_id, 2u);
  EXPECT_EQ(asked_groups[0].group->name, "g2");

  // Both lists begin with an id the manager does not know, so the checks below show the two rules
  // side by side: the user row stays and the group row goes.
  std::vector<models::UsersRights> stored_users{{.user_id = 500, .access_right = 1}, {.user_id = 5, .access_right = 1}};
  std::vector<models::GroupsRights> stored_groups{{.group_id = 60, .access_right = 1},
                                                  {.group_id = 6, .access_right = 1}};
  st = tools::WaitFirstError(c, {service_->LoadUsers(c, &stored_users), service_->LoadGroups(c, &stored_groups)});
  ASSERT_TRUE(st) << st.error().what();
  ASSERT_EQ(stored_users.size(), 2u);  // kept without a record
  EXPECT_FALSE(stored_users[0].user);
  EXPECT_EQ(stored_users[1].user->username, "u5");
  ASSERT_EQ(stored_groups.size(), 1u);  // dropped
  EXPECT_EQ(stored_groups[0].group_id, 6u);

  // Rows that already carry their records ask nothing.
  const int calls = manager_.calls;
  // asked_users got its records from FilterUsers and stored_groups from LoadGroups. stored_users
  // would not do here, because its row for user 500 still has no record.
  ASSERT_TRUE(
      tools::WaitFirstError(c, {service_->LoadUsers(c, &asked_users), service_->LoadGroups(c, &stored_groups)}));
  EXPECT_EQ(manager_.calls, calls);
}

TEST_F(DashboardRights, ManagerDownIsBadGatewayAndLeavesTheListAlone) {
  // SetUp has already built the service with the working address; this replaces it before the test
  // makes its first manager call.
  gateway_.set("manager", gw::ClosedAddress());
  const auto c = as(user(7, std::nullopt));
  std::vector<models::UsersRights> users{{.user_id = 3, .access_right = 1}};
  std::vector<models::GroupsRights> groups{{.group_id = 2, .access_right = 1}};
  // Both tasks are made before the loop waits for the first one, and both point to the same list.
  // The list can be shared because a failed task leaves it untouched.
  for (auto task : {service_->LoadUsers(c, &users), service_->FilterUsers(c, &users)}) {
    auto st = tools::WaitFirstError(c, {task});
    ASSERT_FALSE(st);
    // Finds the service error inside the returned one, since the HTTP code and type are read from
    // it and not from the message text.
    const auto* e = se::find_service_error(st.error());
    ASSERT_NE(e, nullptr) << st.error().what();
    EXPECT_EQ(e->HttpCode, 502);
    EXPECT_EQ(e->Type, "bad gateway");
  }
  ASSERT_FALSE(tools::WaitFirstError(c, {service_->LoadGroups(c, &groups)}));
  ASSERT_EQ(users.size(), 1u);
  // The row is still there and still has no record, so the failed FilterUsers did not mistake a
  // silent manager for an unknown user.
  EXPECT_FALSE(users[0].user);
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_NE(log_.text().find("access_rights_service service LoadUsers LoadUsers failed: "), std::string::npos);
  // The log names the called method first and then the failed step, so FilterUsers and LoadUsers
  // can be told apart although both fail in LoadUsers.
  EXPECT_NE(log_.text().find("access_rights_service service FilterUsers LoadUsers failed: "), std::string::npos);
  EXPECT_NE(log_.text().find("access_rights_service service LoadGroups LoadGroups failed: "), std::string::npos);
}

// Writes and deletions of nothing run no statement: on a cancelled context any statement would fail.
TEST_F(DashboardRights, EmptyListsRunNoStatement) {
  auto [done, cancel] = ctx_.with_cancel();
  cancel();
  EXPECT_TRUE(repo_->CreateUsers(done, kEntityProject, 1, {}));
  EXPECT_TRUE(repo_->CreateGroups(done, kEntityProject, 1, {}));
  EXPECT_TRUE(repo_->DeleteOwners(done, kEntityProject, {}));
  EXPECT_TRUE(repo_->DeleteUsers(done, kEntityProject, {}));
  EXPECT_TRUE(repo_->DeleteGroups(done, kEntityProject, {}));
  // Reading the levels of no groups must also succeed without asking the database.
  EXPECT_TRUE(repo_->GroupLevels(done, kEntityProject, 1, {}));
  // The same calls with rows do reach the database.
  EXPECT_FALSE(repo_->DeleteOwners(done, kEntityProject, {1}));
  auto wrapped = repo_->DeleteUsers(done, kEntityProject, {1});
  ASSERT_FALSE(wrapped);
  // The message names DeleteUsersRights although the method is DeleteUsers, so a search in the
  // logs has to use the longer name.
  EXPECT_EQ(wrapped.error().message(), "repository accessRightsRepo DeleteUsersRights Delete failed");
  // Deletion by a list of entities.
  for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(repo_->CreateOwner(ctx_, kEntityProject, id, 7));
  // Back on the live ctx_, as nothing could run on the cancelled one. Entity 2 is not named and
  // must keep its owner row.
  ASSERT_TRUE(repo_->DeleteOwners(ctx_, kEntityProject, {1, 3}));
  auto left = repo_->OwnerRows(ctx_, {.EntityType = kEntityProject});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().EntityId, 2u);
}

}  // namespace
}  // namespace dashboard::internal::services::access_rights_service
