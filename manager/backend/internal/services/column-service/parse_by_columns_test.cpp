/*
 * Feeds single values through ParseByColumns under each base type, then checks a missing source
 * path and a date given as text. Each table row is wrapped in a one-column description, so a
 * failure points to one conversion.
 */
#include "manager/backend/internal/services/column-service/parse_by_columns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace manager::internal::services::column_service {
namespace {

namespace cc = ::cache_connector::common;
using SV = ::service::Value;

TEST(ParseByColumns, TypesEachColumnByItsBaseType) {
  struct Case {
    int base;
    SV in;
    cc::Value want;
  };
  // This is 02:06:07 UTC, or 05:06:07 at the +3 hour offset. The expected value keeps the same
  // seconds, which shows that the offset is not added.
  const ::service::TimeInstant t{1614823567, 500, 3 * 3600, "MSK"};
  // Under base 1, empty text expects null but "abc" expects 0. Numbers are expected as doubles
  // even from integers and booleans.
  const std::vector<Case> cases = {
      {0, SV("text"), cc::Value("text")},
      {0, SV(""), cc::Value(nullptr)},
      {0, SV(int64_t{42}), cc::Value("42")},
      {0, SV(true), cc::Value("true")},
      {0, SV(::service::Bytes{"raw"}), cc::Value("raw")},
      {0, SV(nullptr), cc::Value(nullptr)},
      {1, SV(" 2.5 "), cc::Value(2.5)},
      {1, SV(""), cc::Value(nullptr)},
      {1, SV("yes"), cc::Value(1.0)},
      {1, SV("abc"), cc::Value(0.0)},
      {1, SV(true), cc::Value(1.0)},
      {1, SV(uint64_t{7}), cc::Value(7.0)},
      {1, SV(::service::ValueList{SV(1), SV(2)}), cc::Value(2.0)},
      {1, SV(std::numeric_limits<double>::quiet_NaN()), cc::Value(nullptr)},
      {2, SV(t), cc::Value(cc::TimeValue{1614823567, 500})},
      {2, SV("not a date"), cc::Value(nullptr)},
      {2, SV(int64_t{5}), cc::Value(nullptr)},
      {3, SV("TRUE"), cc::Value(true)},
      {3, SV("nope"), cc::Value(false)},
      {3, SV(0.0), cc::Value(false)},
      {3, SV(int64_t{-1}), cc::Value(true)},
      {3, SV(nullptr), cc::Value(nullptr)},
  };
  for (const auto& c : cases) {
    // The last two strings of the description are the source path, matching the row's key, and the
    // path the result is stored under.
    auto row = ParseByColumns({{"src", c.in}}, {{"n", "", c.base, "src", "col_0"}});
    // Ends the test if the column is absent, before its value is read.
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.at("col_0"), c.want) << "base " << c.base << " in " << c.in.debug_string();
  }
  // a column whose source path the row lacks is present and null
  auto row = ParseByColumns({{"a", SV(1)}}, {{"x", "", 1, "a", "col_0"}, {"y", "", 0, "missing", "col_1"}});
  EXPECT_EQ(row.at("col_0"), cc::Value(1.0));
  // Presence matters as much as null here: the lookup needs the key to exist.
  EXPECT_TRUE(row.at("col_1").is_null());
  // dates in text are read by the shared parser
  row = ParseByColumns({{"d", SV("2021-03-04T05:06:07Z")}}, {{"d", "", 2, "d", "col_0"}});
  // Has to hold before the next line dereferences the pointer from get_if.
  ASSERT_TRUE(row.at("col_0").is<cc::TimeValue>());
  // 2021-03-04 is day 18690, so 18690 * 86400 + 5 * 3600 + 6 * 60 + 7 = 1614834367.
  EXPECT_EQ(row.at("col_0").get_if<cc::TimeValue>()->seconds, 1614834367);
}

}  // namespace
}  // namespace manager::internal::services::column_service
