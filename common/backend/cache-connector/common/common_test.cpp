#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/common/functions.hpp"
#include "common/backend/cache-connector/common/value.hpp"

namespace cc = cache_connector::common;

TEST(PermutedColumns, MovesApplyInOrder) {
  std::vector<std::string> abcd{"a", "b", "c", "d"};
  EXPECT_EQ(*cc::PermutedColumns(abcd, {{0, 2}}), (std::vector<std::string>{"b", "c", "a", "d"}));
  EXPECT_EQ(*cc::PermutedColumns(abcd, {{3, 0}, {1, 3}}), (std::vector<std::string>{"d", "b", "c", "a"}));
  std::vector<std::string> ab{"a", "b"};
  EXPECT_EQ(*cc::PermutedColumns(ab, {{0, 1}}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*cc::PermutedColumns(ab, {{1, 0}}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*cc::PermutedColumns(std::vector<std::string>{}, {}), std::vector<std::string>{});
  EXPECT_EQ(*cc::PermutedColumns(ab, {}), ab);
}

TEST(PermutedColumns, BadMovesFailWithoutPartialResult) {
  std::vector<cc::Column> ab{{"a", cc::ColumnType::Text}, {"b", cc::ColumnType::Number}};
  for (std::vector<std::vector<int>> p : std::vector<std::vector<std::vector<int>>>{
           {{0, 0}}, {{0, 2}}, {{-1, 0}}, {{0}}, {{0, 1}, {1, 1}}, {{0, 1, 1}}}) {
    auto r = cc::PermutedColumns(ab, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "bad permutation list");
  }
}

TEST(QueryModel, DateDetection) {
  struct Case {
    cc::Value v;
    bool date, datetime;
  };
  const std::vector<Case> cases{
      {cc::Date{""}, true, false},
      {cc::Date{"whatever"}, true, false},
      {"2024-02-29", true, false},
      {cc::TextList{"2024-01-01", "2024-01-02"}, true, false},
      {"2023-02-30", false, false},
      {"2024-1-5", false, false},
      {"2024-01-01T00:00:00.000Z", false, true},
      {cc::TextList{}, false, false},
      {cc::ValueList{"2024-01-01"}, false, false},
      {"2024-01-31T23:59:59.000Z", false, true},
      {"2024-01-31T23:59:59Z", false, false},
      {"2024-01-31T23:59:59.0000Z", false, false},
      {"2024-01-31 23:59:59.000", false, false},
      {cc::Datetime{"2024-01-31T23:59:59.000Z"}, false, false},
      {nullptr, false, false},
      {5.0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cc::IsValueDate(c.v), c.date) << c.v.debug_string();
    EXPECT_EQ(cc::IsValueDatetime(c.v), c.datetime) << c.v.debug_string();
  }
}

TEST(QueryModel, ColumnsAndTypes) {
  EXPECT_EQ(cc::GetStringColumns({{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}}), "col_1, col_2");
  EXPECT_EQ(cc::GetStringColumns({}), "");
  auto j = nlohmann::json::parse(R"([{"name":"a","type":2},{"name":"b","type":9},{"name":"c"}])");
  auto cols = j.get<std::vector<cc::Column>>();
  EXPECT_EQ(cols[0].Type, cc::ColumnType::DateTime);
  EXPECT_EQ(cc::to_int(cols[1].Type), 9);  // kept as given; the type tables treat it as text
  EXPECT_EQ(cols[2].Type, cc::ColumnType::Text);
  EXPECT_EQ(nlohmann::json(cols[0]).dump(), R"({"name":"a","type":2})");
  EXPECT_EQ(nlohmann::json(cols[1]).dump(), R"({"name":"b","type":9})");
}

TEST(QueryModel, JsonOperandsAndSharedErrors) {
  auto v = cc::value_from_json(nlohmann::json::parse(R"([null, true, 5, "x"])"));
  ASSERT_TRUE(v.is<cc::ValueList>());
  EXPECT_TRUE(v.get<cc::ValueList>()[2].is<double>());  // JSON numbers are floating point
  EXPECT_THROW(cc::value_from_json(nlohmann::json::parse(R"({"a":1})")), nlohmann::json::type_error);

  auto wrapped = cc::ErrDriverNotFound().wrap("CreateEngine failed");
  EXPECT_TRUE(cc::is_error(wrapped, cc::ErrDriverNotFound()));
  EXPECT_FALSE(cc::is_error(wrapped, cc::ErrMethodNotSupport()));
  EXPECT_FALSE(cc::is_error(tools::platform::Error("Driver not found"), cc::ErrDriverNotFound()));
  EXPECT_EQ(cc::ErrMethodNotSupport().what(), "Method not support");
}
