/*
 * Runs tables of cases through the converters GetTypeConverter returns and through the pair that
 * builds and reads date layouts. Layouts are built from units by ConvertLayoutDataToString and
 * passed on as they come, so the tests cover the token notation as both sides use it, not as text
 * written by hand. Expected instants come from at(), and a global environment fixes the time zone
 * before the first test because date-times print in the server's zone. Rows carry a name or their
 * input text into the failure message.
 */
#include "manager/backend/internal/services/column-service/converters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "manager/backend/internal/services/column-service/layout.hpp"

namespace manager::internal::services::column_service {
namespace {

namespace cc = ::cache_connector::common;
using cc::ColumnType;
using cc::Value;

// The tests print in UTC whatever the machine's zone.
struct Utc : ::testing::Environment {
  // The last argument of setenv replaces a TZ already set on the machine; tzset makes the C
  // library read the new value before a test prints a date-time.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Initializing this variable registers the environment before the tests run. GoogleTest takes
// ownership of the pointer and deletes the object itself.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new Utc);

// Seconds since 1970-01-01 UTC for a calendar date and time: at(2021, 1, 2, 3, 4, 5) is day 18629,
// so 18629 * 86400 + 11045 = 1609556645.
cc::TimeValue at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, std::uint32_t nanos = 0) {
  const auto days = std::chrono::sys_days(
                        std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}})
                        .time_since_epoch()
                        .count();
  // Widening comes before the multiplication: the 2068 case below lies beyond what 32-bit seconds
  // can hold.
  return {static_cast<std::int64_t>(days) * 86400 + hh * 3600 + mm * 60 + ss, nanos};
}

TEST(ColumnConverters, Pairs) {
  // Builds "%d.%m.%Y". The year has an empty suffix, so a matching text must end right after its
  // four digits.
  const std::string dmy =
      *ConvertLayoutDataToString({{"day", "m", ".", false}, {"month", "m", ".", false}, {"year", "xl", "", false}});
  struct Case {
    std::string name;
    ColumnType from, to;
    // For -1500 ms the seconds round down to -2 and the nanoseconds stay positive: -2 s + 0.5 s =
    // -1.5 s. For 1000.9 ms the part below a millisecond is dropped, leaving exactly one second. A
    // null out stands for a value that cannot be converted, not for an error.
    Value in, out;
    // Only text to date-time reads the layout, so the other rows leave it empty.
    std::string layout = "";
  } cases[] = {
      {"3,5", ColumnType::Text, ColumnType::Number, "3,5", 3.5},
      {"two commas", ColumnType::Text, ColumnType::Number, "1,234,5", nullptr},
      {"not a number", ColumnType::Text, ColumnType::Number, "abc", nullptr},
      {"NaN is no number", ColumnType::Text, ColumnType::Number, "NaN", nullptr},
      {"null", ColumnType::Text, ColumnType::Number, nullptr, nullptr},
      {"true", ColumnType::Boolean, ColumnType::Number, true, std::int64_t{1}},
      {"SQLite's 0", ColumnType::Boolean, ColumnType::Number, std::int64_t{0}, std::int64_t{0}},
      {"text as boolean", ColumnType::Boolean, ColumnType::Number, "yes", nullptr},
      {"by layout", ColumnType::Text, ColumnType::DateTime, "05.11.2023", at(2023, 11, 5), dmy},
      {"layout mismatch", ColumnType::Text, ColumnType::DateTime, "2023-11-05", nullptr, dmy},
      {"1000.9 ms", ColumnType::Number, ColumnType::DateTime, 1000.9, cc::TimeValue{1, 0}},
      {"integer ms", ColumnType::Number, ColumnType::DateTime, std::int64_t{-1500}, cc::TimeValue{-2, 500000000}},
      {"1234567", ColumnType::Number, ColumnType::Text, 1234567.0, "1.234567e+06"},
      {"123456", ColumnType::Number, ColumnType::Text, 123456.0, "123456"},
      {"0.00001", ColumnType::Number, ColumnType::Text, 0.00001, "1e-05"},
      {"0.0001", ColumnType::Number, ColumnType::Text, 0.0001, "0.0001"},
      {"integer", ColumnType::Number, ColumnType::Text, std::int64_t{42}, "42"},
      {"date-time", ColumnType::DateTime, ColumnType::Text, at(2021, 11, 30, 17, 5, 9, 250000000),
       "2021-11-30 17:05:09.25 +0000 UTC"},
      {"whole second", ColumnType::DateTime, ColumnType::Text, at(2021, 1, 2, 3, 4, 5),
       "2021-01-02 03:04:05 +0000 UTC"},
      {"date-time text form", ColumnType::DateTime, ColumnType::Text, cc::Datetime{"2021-01-02T03:04:05.500Z"},
       "2021-01-02 03:04:05.5 +0000 UTC"},
      {"text stays", ColumnType::DateTime, ColumnType::Text, "as is", "as is"},
      {"false", ColumnType::Boolean, ColumnType::Text, false, "false"},
  };
  for (const auto& c : cases) {
    auto f = GetTypeConverter(c.from, c.to);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.name;
    // The second call serves the message alone; GoogleTest evaluates it only when the comparison
    // fails.
    EXPECT_EQ((*f)(c.in, c.layout), c.out) << c.name << ": " << (*f)(c.in, c.layout).debug_string();
  }
  // Pairs without a converter, among them a type to itself: text to text is refused, not treated
  // as a copy.
  for (auto [from, to] : {std::pair{ColumnType::DateTime, ColumnType::Number},
                          {ColumnType::Text, ColumnType::Text},
                          {ColumnType::Number, ColumnType::Boolean},
                          {ColumnType::Boolean, ColumnType::DateTime}}) {
    auto f = GetTypeConverter(from, to);
    ASSERT_FALSE(f);
    // The message carries the numeric type codes, so date-time to number reads "converter from 2
    // to 1 not implemented".
    EXPECT_EQ(f.error().what(),
              fmt::format("converter from {} to {} not implemented", static_cast<int>(from), static_cast<int>(to)));
  }
}

TEST(ColumnLayouts, BuildAndRead) {
  // A year exists only as "xl" and "m"; "l" is a known size without a token here, which is a
  // different error from the unknown size "xxl" below.
  auto bad = ConvertLayoutDataToString({{"year", "l", "", false}});
  ASSERT_FALSE(bad);
  // Searches within the message instead of comparing it whole, because the builder wraps the cause
  // in its own text.
  EXPECT_NE(std::string(bad.error().what()).find("layout value l not implemented for type: year"), std::string::npos);
  EXPECT_NE(
      std::string(ConvertLayoutDataToString({{"week", "m", "", false}}).error().what()).find("bad layout type: week"),
      std::string::npos);
  EXPECT_NE(
      std::string(ConvertLayoutDataToString({{"day", "xxl", "", false}}).error().what()).find("bad layout value: xxl"),
      std::string::npos);
  EXPECT_EQ(*ConvertLayoutDataToString({{"week", "m", "", true}}), "");  // disabled units are left out unread
  EXPECT_EQ(*ConvertLayoutDataToString({}), "");

  auto layout = [](std::vector<cc::LayoutData> units) { return *ConvertLayoutDataToString(units); };
  // Gives "%e %B %y %H:%M:%S,%f", with each suffix standing as literal text between the tokens.
  const auto full = layout({{"day", "s", " ", false},
                            {"month", "xl", " ", false},
                            {"year", "m", " ", false},
                            {"hour", "m", ":", false},
                            {"minute", "m", ":", false},
                            {"second", "m", ",", false},
                            {"millisecond", "s", "", false}});
  // Gives "%Y-%b-%d%%": the percent sign in the suffix is doubled in the layout and matches a
  // single one in the text.
  const auto ymd = layout({{"year", "xl", "-", false}, {"month", "l", "-", false}, {"day", "m", "%", false}});
  struct Case {
    std::string text, layout;
    // The first row's ten fraction digits keep nine, and an empty fraction counts as zero. "13"
    // and "24" have the right number of digits and fail only in the range check after reading.
    std::optional<cc::TimeValue> out;
  } cases[] = {
      {"5 NOVEMBER 23 7:08:09,1234567891", full, at(2023, 11, 5, 7, 8, 9, 123456789)},
      {"15 january 69 23:59:59,", full, at(1969, 1, 15, 23, 59, 59)},
      {"1 March 68 00:00:00,5", full, at(2068, 3, 1, 0, 0, 0, 500000000)},
      {"5 November 23 7:08:9,1", full, std::nullopt},  // two-digit second needs two digits
      {"2024-feb-29%", ymd, at(2024, 2, 29)},
      {"2023-Feb-29%", ymd, std::nullopt},   // no such day
      {"2023-Feb-28", ymd, std::nullopt},    // the suffix must match
      {"2023-Feb-28%x", ymd, std::nullopt},  // the whole text
      {"123-Feb-28%", ymd, std::nullopt},    // four digits
      {"13", layout({{"month", "m", "", false}}), std::nullopt},
      {"24", layout({{"hour", "m", "", false}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseByLayout(c.text, c.layout);
    EXPECT_EQ(t.has_value(), c.out.has_value()) << c.text;
    // A difference in presence is already reported above; this guard keeps the comparison from
    // dereferencing an empty optional, and the remaining rows still run.
    if (t && c.out) {
      EXPECT_EQ(*t, *c.out) << c.text << ": " << t->seconds << "." << t->nanos;
    }
  }
}

}  // namespace
}  // namespace manager::internal::services::column_service
