#include "common/backend/tools/json/visit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace visit_test {

using tools::json::from_json;
using tools::json::to_json;

struct Inner {
  std::string label;
  template <class V>
  void visit(V& v) {
    v("label", label);
  }
  bool operator==(const Inner&) const = default;
};

struct Outer {
  int64_t id = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::shared_ptr<Inner> owner;
  bool flag = true;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("note", note);
    v("items", items);
    v("owner", owner);
    v("flag", flag);
  }
};

TEST(JsonVisit, WritesInListedOrderAndReadsLeniently) {
  Outer o{7, std::nullopt, {{"a"}, {"b"}}, nullptr, false};
  nlohmann::ordered_json j = o;
  EXPECT_EQ(j.dump(), R"({"id":7,"note":null,"items":[{"label":"a"},{"label":"b"}],"owner":null,"flag":false})");

  auto back =
      nlohmann::json::parse(R"({"id":9,"note":"n","items":[{"label":"x"}],"owner":{"label":"me"}})").get<Outer>();
  EXPECT_EQ(back.id, 9);
  EXPECT_EQ(back.note, std::optional<std::string>("n"));
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_EQ(back.items[0].label, "x");
  ASSERT_TRUE(back.owner);
  EXPECT_EQ(back.owner->label, "me");
  EXPECT_TRUE(back.flag);  // absent: kept

  // null keeps a plain member, empties an optional and a pointer.
  Outer kept = back;
  from_json(nlohmann::json::parse(R"({"id":null,"note":null,"owner":null})"), kept);
  EXPECT_EQ(kept.id, 9);
  EXPECT_FALSE(kept.note);
  EXPECT_FALSE(kept.owner);

  // A value of another kind is the library's type error.
  EXPECT_THROW(nlohmann::json::parse(R"({"id":"seven"})").get<Outer>(), nlohmann::json::type_error);
}

struct Sparse {
  std::string logical;
  uint64_t column_id = 0;
  std::optional<std::vector<int64_t>> ids;
  nlohmann::json value;
  template <class V>
  void visit(V& v) {
    v("logical", logical, tools::json::kOmitEmpty);
    v("column_id", column_id, tools::json::kOmitEmpty);
    v("ids", ids, tools::json::kOmitEmpty);
    v("value", value, tools::json::kOmitEmpty);
  }
};

TEST(JsonVisit, OmitEmptyLeavesOutEmptyMembersOnly) {
  EXPECT_EQ(nlohmann::ordered_json(Sparse{}).dump(), "{}");
  Sparse s{"", 5, std::vector<int64_t>{}, nlohmann::json(false)};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(), R"({"column_id":5,"ids":[],"value":false})");
}

struct Wire {
  std::string SysName;
  std::optional<bool> Next;
  std::vector<std::string> MultiValue;
  template <class V>
  void visit(V& v) {
    v("SysName", SysName);
    v("Next", Next);
    v("MultiValue", MultiValue);
  }
};

TEST(JsonVisit, SnakeCaseKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"SysName", "sys_name"},
                                         {"StringFormatParameters", "string_format_parameters"},
                                         {"Id", "id"},
                                         {"DSN", "dsn"},
                                         {"DSNName", "dsn_name"},
                                         {"HTTPCode", "http_code"},
                                         {"Base64Value", "base64_value"},
                                         {"already_snake", "already_snake"}}) {
    EXPECT_EQ(tools::json::snake_case(c.in), c.out) << c.in;
  }
  Wire w{"pg", std::nullopt, {"a"}};
  nlohmann::ordered_json j;
  tools::json::write_as<tools::json::Keys::kSnakeCase>(j, w);
  EXPECT_EQ(j.dump(), R"({"sys_name":"pg","next":null,"multi_value":["a"]})");
  Wire back;
  tools::json::read_as<tools::json::Keys::kSnakeCase>(nlohmann::ordered_json::parse(R"({"sys_name":"x","next":true})"),
                                                      back);
  EXPECT_EQ(back.SysName, "x");
  EXPECT_EQ(back.Next, true);
}

}  // namespace visit_test
