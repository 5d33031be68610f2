/*
 * Checks the role test against a table of code holders and masks, then the JSON form of the role
 * model. Both tests go through the factory and the interface, as callers do.
 */
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/json/visit.hpp"

namespace dashboard::internal::services::role_model_service {
namespace {

// A super user can be made with no codes at all, which shows that the flag alone grants access.
UserAccessInfo holder(std::vector<std::int64_t> codes, bool super_user = false) {
  UserAccessInfo u;
  u.user_id = 1;
  u.has_access_codes = std::move(codes);
  u.is_super_user = super_user;
  return u;
}

TEST(RoleModel, HasRoleAccessTable) {
  auto svc = NewRoleModelService();
  const UserAccessInfo view = holder({1});
  const UserAccessInfo super = holder({}, true);
  const UserAccessInfo foreign = holder({128, 256});
  // One shared bit is enough: code 1 passes mask 3 (1 + 2) but not 12 (4 + 8). Mask 0 admits the
  // super user only, codes 128 and 256 miss all of 127, and a null holder is refused.
  struct {
    const UserAccessInfo* who;
    std::int64_t mask;
    bool want;
  } cases[] = {
      {&view, 3, true},   {&view, 2, false}, {&view, 8, false},      {&view, 12, false},    {&super, 0, true},
      {&super, 64, true}, {&view, 0, false}, {&foreign, 127, false}, {&foreign, 128, true}, {nullptr, 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svc->HasRoleAccess(c.who, c.mask), c.want) << "mask " << c.mask;
  }
}

TEST(RoleModel, SerialisedForm) {
  auto m = NewRoleModelService()->GetRoleModel();
  // Objects of this type compare with their key order, so "region" must come before "value" below.
  nlohmann::ordered_json j;
  ::tools::json::to_json(j, m);
  EXPECT_TRUE(j["name"].is_null());
  ASSERT_EQ(j["groups"].size(), 3u);
  EXPECT_EQ(j["groups"][0]["name"],
            nlohmann::ordered_json::parse(R"([{"region":"ru","value":"Библиотека компонентов"},)"
                                          R"({"region":"en","value":"Components library"}])"));
  EXPECT_EQ(j["groups"][0]["full_access_right_code"], 0);
  EXPECT_EQ(j["groups"][1]["rights"][1]["code"], 2);
  EXPECT_EQ(j["groups"][2]["full_access_right_code"], 8);
  EXPECT_EQ(j["default_administrator_codes"], nlohmann::ordered_json::parse("[1,2,4,8,16,32,64]"));
  EXPECT_EQ(j["default_user_codes"], nlohmann::ordered_json::parse("[1]"));
  EXPECT_EQ(j["module_access"], true);
}

}  // namespace
}  // namespace dashboard::internal::services::role_model_service
