#include "common/backend/service/parse-date/parse_date.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using service::parse_date::DetectType;
using service::parse_date::Parse;

namespace {

// Runs the whole file in a zone with an offset, so "local time" is visible in the results.
class ParseDate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Europe/Moscow", 1);  // +03:00 all year since 2014
    tzset();
  }
};

struct Case {
  const char* text;
  const char* want;  // RFC 3339 in the local offset; nullptr: must fail
};

}  // namespace

TEST_F(ParseDate, NumericAndMonthWordLayouts) {
  const Case cases[] = {
      // numeric, each separator and year width, each time part
      {"31.12.2021", "2021-12-31T00:00:00+03:00"},
      {"31.12.21 9:05", "2021-12-31T09:05:00+03:00"},
      {"31-12-2021 23", "2021-12-31T23:00:00+03:00"},
      {"01-02-69 10:00:00", "1969-02-01T10:00:00+03:00"},
      {"01/02/68", "2068-02-01T00:00:00+03:00"},
      {"2021.12.31 7:08:09", "2021-12-31T07:08:09+03:00"},
      {"2021/12/31 23:59:59,5", "2021-12-31T23:59:59.5+03:00"},
      {"2021-12-31T23:59:59.123Z", "2021-12-31T23:59:59.123+03:00"},
      {"2024.02.29", "2024-02-29T00:00:00+03:00"},
      {"31.12.2021   10:30", "2021-12-31T10:30:00+03:00"},  // a blank matches several
      // month words, nominative, genitive, any case, abbreviations
      {"05 марта 2021", "2021-03-05T00:00:00+03:00"},
      {"05 Марта 2021 10:00", "2021-03-05T10:00:00+03:00"},
      {"2021 сент 05", "2021-09-05T00:00:00+03:00"},
      {"01 ЯНВАРЬ 99 1:02:03", "1999-01-01T01:02:03+03:00"},
      {"15 мая 2020", "2020-05-15T00:00:00+03:00"},
      {"2020 дек 31 23:00", "2020-12-31T23:00:00+03:00"},
      // refused
      {"1.12.2021", nullptr},       // one-digit day
      {"31.12.2021 9:5", nullptr},  // one-digit minutes
      {"31.02.2021", nullptr},      // no such day
      {"29.02.2023", nullptr},
      {"31.12.2021 24:00", nullptr},
      {"31.13.2021", nullptr},
      {"5 марта 2021", nullptr},   // the day needs two digits
      {"05 мар 2021", nullptr},    // no such abbreviation
      {"05 March 2021", nullptr},  // English only in place of a Russian word
      {"2021-12-31 10:00+03:00", nullptr},
      {"2021-12-31 10:00:00.", nullptr},
      {"", nullptr},
      {"abc", nullptr},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.text << " parsed as " << (r ? r->to_string() : "");
      if (!r) {
        EXPECT_EQ(r.error().what(), "not date-time");
      }
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->to_string(), c.want) << c.text;
      EXPECT_EQ(r->offset, 3 * 3600);
    }
  }
}

TEST_F(ParseDate, DetectType) {
  const std::pair<const char*, const char*> cases[] = {
      {"42", "int64"},
      {"-9223372036854775808", "int64"},
      {"+7", "int64"},
      {"9223372036854775808", "float64"},  // too large for int64
      {"99999999999999999999", "float64"},
      {"1.5", "float64"},
      {".5", "float64"},
      {"5.", "float64"},
      {"-1e10", "float64"},
      {"1e-400", "float64"},  // underflow is a number
      {"0x1p-2", "float64"},
      {"0x1.8P3", "float64"},
      {"nan", "float64"},
      {"NaN", "float64"},
      {"-Inf", "float64"},
      {"+infinity", "float64"},
      {"1e400", "string"},
      {"0x10", "string"},  // hexadecimal needs a p exponent
      {"-nan", "string"},
      {"1e", "string"},
      {"abc", "string"},
      {"", "string"},
      {"31.12.2021", "time.time"},
      {"05 марта 2021", "time.time"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DetectType(text), want) << text;
}
