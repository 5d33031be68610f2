/*
 * Checks the JSON and database forms of the access snapshot: exact text, round trips, refused
 * input and error messages.
 */
#include <gtest/gtest.h>

#include "common/backend/app-types/raw_json.hpp"
#include "common/backend/app-types/type-module/user_access_info.hpp"

using app_types::type_module::UserAccessInfo;
namespace db = tools::db;

TEST(UserAccessInfo, JsonFormWithNullsForAbsentParts) {
  UserAccessInfo none;
  EXPECT_EQ(none.marshal_json(), R"({"has_access_codes":null,"user_id":null,"groups_id":null,"is_super_user":false})");
  UserAccessInfo u{std::vector<int64_t>{1, 4, 2048}, 42, std::vector<uint64_t>{7}, true};
  EXPECT_EQ(u.marshal_json(), R"({"has_access_codes":[1,4,2048],"user_id":42,"groups_id":[7],"is_super_user":true})");
  UserAccessInfo empty_lists{std::vector<int64_t>{}, std::nullopt, std::vector<uint64_t>{}, false};
  EXPECT_EQ(nlohmann::json(empty_lists)["has_access_codes"], nlohmann::json::array()) << "empty is not absent";

  UserAccessInfo back;
  ASSERT_TRUE(back.unmarshal_json(u.marshal_json()));
  EXPECT_EQ(back, u);
  // back still holds u's values here, so this shows that explicit nulls clear fields filled
  // earlier.
  ASSERT_TRUE(back.unmarshal_json(none.marshal_json()));
  EXPECT_EQ(back, none);
  // Each input breaks one rule: a negative unsigned number, a text in place of a list, a fraction,
  // and a negative list element.
  EXPECT_FALSE(back.unmarshal_json(R"({"user_id":-1})"));
  EXPECT_FALSE(back.unmarshal_json(R"({"has_access_codes":"x"})"));
  EXPECT_FALSE(back.unmarshal_json(R"({"groups_id":[1.5]})"));
  EXPECT_FALSE(back.unmarshal_json(R"({"groups_id":[-2]})"));
}

TEST(UserAccessInfo, DatabaseForms) {
  UserAccessInfo u{std::vector<int64_t>{16}, 3, std::nullopt, false};
  db::Value v = u.to_db();
  ASSERT_EQ(v.kind(), db::Value::Kind::Text);
  UserAccessInfo r;
  // to_db gives text, so the same JSON is wrapped as bytes to reach the other branch of from_db.
  ASSERT_TRUE(r.from_db(db::Value::bytes(*v.as_text())));
  EXPECT_EQ(r, u);
  ASSERT_TRUE(r.from_db(v));
  // Null and a number fail before any parsing, with the fixed message; the broken JSON below fails
  // in the parser instead.
  EXPECT_EQ(r.from_db(db::Value()).error().what(), "failed to unmarshal UserAccessInfo");
  EXPECT_EQ(r.from_db(db::Value(5)).error().what(), "failed to unmarshal UserAccessInfo");
  EXPECT_FALSE(r.from_db(db::Value::bytes("{broken")));
  static_assert(std::is_same_v<app_types::RawJSON, tools::types::RawJSON>);
}
