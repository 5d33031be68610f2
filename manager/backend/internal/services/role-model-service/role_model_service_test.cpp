/*
 * Pins down the role model service: its exact JSON, the access test, the presets and the
 * per-module summaries. Whole JSON texts are compared, so key order and empty lists count as well
 * as values. The access and summary tests run tables of cases, and summaries are sorted by module
 * first because the service promises no order.
 */
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace manager::internal::services::role_model_service {
namespace {

TEST(RoleModel, JsonOfTheManagersModel) {
  auto svc = NewRoleModelService();
  auto j = RoleModelJson(svc->GetRoleModel());
  EXPECT_TRUE(j["name"].is_null());
  ASSERT_EQ(j["groups"].size(), 10u);
  EXPECT_EQ(j["default_administrator_codes"].dump(), "[1,2,4,8,16,32,64,128,256,512,1024,2048]");
  EXPECT_EQ(j["default_analytic_codes"].dump(), "[4,8,2048]");
  EXPECT_EQ(j["default_user_codes"].dump(), "[]");
  EXPECT_EQ(j["module_access"], true);
  // The first group is compared as text, so renaming or reordering a key, or changing a label,
  // fails here.
  EXPECT_EQ(
      j["groups"][0].dump(),
      R"({"name":[{"region":"ru","value":"Датасеты"},{"region":"en","value":"Datasets"}],"rights":[)"
      R"({"name":[{"region":"ru","value":"Просмотр датасетов"},{"region":"en","value":"View datasets"}],"code":4},)"
      R"({"name":[{"region":"ru","value":"Полный доступ"},{"region":"en","value":"Full access"}],"code":8}],)"
      R"("full_access_right_code":8})");
  // Every code of the model once, each with a ru and an en label; full codes only in the first two groups.
  std::vector<std::int64_t> codes;
  for (std::size_t i = 0; i < j["groups"].size(); ++i) {
    const auto& g = j["groups"][i];
    EXPECT_EQ(g["name"][0]["region"], "ru");
    EXPECT_EQ(g["name"][1]["region"], "en");
    // Group 0 (datasets) has full code 8, group 1 (data sources) has 2, and the others have 0.
    EXPECT_EQ(g["full_access_right_code"], i == 0 ? 8 : i == 1 ? 2 : 0);
    for (const auto& r : g["rights"]) codes.push_back(r["code"]);
  }
  // The groups do not list their codes in numeric order, so they are sorted first. Equality with
  // the administrator preset then shows that no code is missing, repeated or extra.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, svc->GetPresetRightCodes("administrator"));
}

TEST(RoleModel, HasRoleAccessTable) {
  auto svc = NewRoleModelService();
  // Builds a caller's access info. A missing code list and an empty one are different inputs, and
  // the table covers both.
  auto snap = [](std::optional<std::vector<std::int64_t>> codes, bool super_user) {
    UserAccessInfo u;
    u.has_access_codes = std::move(codes);
    u.is_super_user = super_user;
    return u;
  };
  struct Case {
    // An empty optional stands for a null info pointer, which must be refused.
    std::optional<UserAccessInfo> info;
    std::int64_t mask;
    bool want;
  } cases[] = {
      {std::nullopt, 12, false},
      {snap(std::nullopt, true), 0, true},
      {snap(std::vector<std::int64_t>{}, true), 64, true},
      {snap(std::vector<std::int64_t>{4, 8}, false), 0, false},
      {snap(std::nullopt, false), 12, false},
      {snap(std::vector<std::int64_t>{}, false), 12, false},
      {snap(std::vector<std::int64_t>{8}, false), 12, true},
      {snap(std::vector<std::int64_t>{4}, false), 12, true},
      {snap(std::vector<std::int64_t>{1}, false), 2, false},
      {snap(std::vector<std::int64_t>{1, 2048}, false), 2048, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Takes the address of the value inside the optional, or passes null when there is none.
    EXPECT_EQ(svc->HasRoleAccess(c.info ? &*c.info : nullptr, c.mask), c.want) << "case " << i;
    ++i;
  }
}

TEST(RoleModel, PresetsAndAggregates) {
  auto svc = NewRoleModelService();
  EXPECT_EQ(svc->GetPresetRightCodes("analyst"), (std::vector<std::int64_t>{4, 8, 2048}));
  // Preset names are case-sensitive, and "user" gives the same empty list as an unknown name.
  EXPECT_TRUE(svc->GetPresetRightCodes("Analyst").empty());
  EXPECT_TRUE(svc->GetPresetRightCodes("").empty());
  EXPECT_TRUE(svc->GetPresetRightCodes("user").empty());

  using A = models::RoleModuleAccess;
  using R = models::RoleModuleRight;
  auto right = [](const char* m, std::int64_t c) {
    R r;
    r.ModuleName = m;
    r.RightCode = c;
    // Set to false while the expected summaries of modules without an access row say true, so
    // reading this field would fail the test.
    r.ModuleAccess = false;  // never read
    return r;
  };
  auto access = [](const char* m, bool disabled) {
    A a;
    a.ModuleName = m;
    a.Disabled = disabled;
    return a;
  };
  // The case with two access rows for "manager" shows that the last one decides, and that its
  // repeated code 4 is kept twice. Another shows that a disabled module still lists its codes.
  struct Case {
    std::vector<A> access;
    std::vector<R> rights;
    std::vector<RoleModuleAggregate> want;  // sorted by module
  } cases[] = {
      {{}, {}, {}},
      {{access("dashboard", true)}, {}, {{"dashboard", {}, false}}},
      {{}, {right("manager", 4), right("manager", 8)}, {{"manager", {4, 8}, true}}},
      {{access("manager", true)}, {right("manager", 4), right("manager", 8)}, {{"manager", {4, 8}, false}}},
      {{access("manager", true), access("manager", false)},
       {right("manager", 4), right("manager", 4)},
       {{"manager", {4, 4}, true}}},
      {{access("dashboard", false)}, {right("manager", 16)}, {{"dashboard", {}, true}, {"manager", {16}, true}}},
  };
  for (const auto& c : cases) {
    auto got = svc->AggregateRoleModuleRights(c.access, c.rights);
    // Sorting by module name makes the comparison independent of the order the service returns.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.ModuleName < b.ModuleName; });
    EXPECT_EQ(got, c.want);
  }
  nlohmann::ordered_json j = svc->AggregateRoleModuleRights({access("dashboard", true)}, {});
  EXPECT_EQ(j.dump(), R"([{"module_name":"dashboard","rights":[],"module_access":false}])");
  // No modules must give an empty array, not null.
  EXPECT_EQ(nlohmann::ordered_json(svc->AggregateRoleModuleRights({}, {})).dump(), "[]");
}

}  // namespace
}  // namespace manager::internal::services::role_model_service
