/*
 * Pins down how a Value takes its kind from the constructor argument, which conversions succeed or
 * fail, and how time text is read and written. Parsing yields a Time, limited to 64-bit
 * nanoseconds, while the formatters also take whole seconds plus nanoseconds and so reach years a
 * Time cannot hold. The id helpers are checked for the values they produce and for leaving
 * existing parameters in place.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/db/time_text.hpp"
#include "common/backend/tools/db/value.hpp"

using namespace tools::db;
using namespace std::chrono;

TEST(Value, ConstructorsPickTheKind) {
  EXPECT_EQ(Value().kind(), Value::Kind::Null);
  EXPECT_EQ(Value(nullptr).kind(), Value::Kind::Null);
  EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
  EXPECT_EQ(Value(5).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(5u).kind(), Value::Kind::Uint);
  EXPECT_EQ(Value(uint64_t(5)).kind(), Value::Kind::Uint);
  EXPECT_EQ(Value(1.5).kind(), Value::Kind::Double);
  // A literal needs the const char* constructor: without it the pointer would convert to bool and
  // the kind would be Bool.
  EXPECT_EQ(Value("x").kind(), Value::Kind::Text);
  EXPECT_EQ(Value::bytes("x").kind(), Value::Kind::Bytes);
  EXPECT_EQ(Value(sys_seconds(seconds(1))).kind(), Value::Kind::Time);
  EXPECT_EQ(Value(std::optional<int>()).kind(), Value::Kind::Null);
  EXPECT_EQ(Value(std::optional<int>(3)).kind(), Value::Kind::Int);
}

TEST(Value, Conversions) {
  EXPECT_EQ(Value("42").as_int64().value(), 42);
  EXPECT_EQ(Value("18446744073709551615").as_uint64().value(), UINT64_MAX);
  EXPECT_FALSE(Value(-1).as_uint64());
  // UINT64_MAX is above the largest int64_t, so the conversion fails instead of wrapping to -1.
  EXPECT_FALSE(Value(UINT64_MAX).as_int64());
  EXPECT_FALSE(Value("4x").as_int64());
  EXPECT_FALSE(Value(1.5).as_int64());
  // A double converts only when it is whole: 2.0 gives 2, while 1.5 above is refused rather than
  // truncated.
  EXPECT_EQ(Value(2.0).as_int64().value(), 2);
  EXPECT_EQ(Value(1).as_bool().value(), true);
  EXPECT_EQ(Value("f").as_bool().value(), false);
  EXPECT_FALSE(Value("maybe").as_bool());
  EXPECT_DOUBLE_EQ(Value("2.5").as_double().value(), 2.5);
  // 300 passes as_int64() and is then refused by the range check in as<int8_t>(), whose maximum is
  // 127.
  EXPECT_EQ(Value(300).as<int8_t>().has_value(), false);
  EXPECT_EQ(Value(int64_t(7)).as<uint16_t>().value(), 7);
  EXPECT_FALSE(Value(5).as_text()) << "numbers are not silently text";
  EXPECT_EQ(Value(0).as_time().value(), Time(seconds(0)));
  EXPECT_EQ(Value().to_text(), "<nil>");
  EXPECT_EQ(Value(false).to_text(), "false");
}

TEST(Value, TimeTextForms) {
  Time base = time_point_cast<nanoseconds>(sys_days(2024y / 1 / 2)) + hours(3) + minutes(4) + seconds(5);
  struct Case {
    const char* text;
    Time want;
    int offset;
  };
  // The wanted time is the UTC instant, so the zone offset is subtracted: 06:34:05+03:30 becomes
  // 03:04:05 with offset 12600, and 22:04:05-05:00 lands on the next day.
  const Case cases[] = {
      {"2024-01-02 03:04:05", base, 0},
      {"2024-01-02T03:04:05Z", base, 0},
      {"2024-01-02 06:04:05+03", base, 3 * 3600},
      {"2024-01-02T06:34:05+03:30", base, 3 * 3600 + 1800},
      {"2024-01-01 22:04:05-05:00", base, -5 * 3600},
      {"2024-01-02 03:04:05.5", base + milliseconds(500), 0},
      {"2024-01-02 03:04:05.123456789Z", base + nanoseconds(123456789), 0},
      {"2024-01-02", time_point_cast<nanoseconds>(sys_days(2024y / 1 / 2)), 0},
  };
  for (const auto& c : cases) {
    auto p = parse_time_text(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->time, c.want) << c.text;
    EXPECT_EQ(p->offset_seconds, c.offset) << c.text;
  }
  // The last two entries are well-formed dates, refused because their years lie outside what
  // 64-bit nanoseconds can hold.
  for (const char* bad : {"", "2024-13-01", "2024-01-02 03:04", "yesterday", "2024-01-02 03:04:05+", "2024-02-30",
                          "0001-01-01 00:00:00+00", "9999-12-31 23:59:59"})
    EXPECT_FALSE(parse_time_text(bad)) << bad;
  EXPECT_EQ(format_rfc3339_utc(base), "2024-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339_utc(base + milliseconds(120)), "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(format_rfc3339_utc(Time(seconds(0))), "1970-01-01T00:00:00Z");

  // Both forms, by seconds and nanoseconds, the usual widths and beyond them.
  struct Form {
    // Nanoseconds count forward from the second, also before 1970: {-1, 999999999} is one
    // nanosecond before the epoch.
    int64_t seconds, nanos;
    const char *rfc3339, *sql;
  } forms[] = {
      {1704164645, 0, "2024-01-02T03:04:05Z", "2024-01-02 03:04:05+00:00"},
      {1704164645, 120'000'000, "2024-01-02T03:04:05.12Z", "2024-01-02 03:04:05.12+00:00"},
      {1704164645, 1, "2024-01-02T03:04:05.000000001Z", "2024-01-02 03:04:05.000000001+00:00"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z", "1969-12-31 23:59:59.999999999+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59Z", "9999-12-31 23:59:59+00:00"},
      {253402300800, 500'000'000, "10000-01-01T00:00:00.5Z", "10000-01-01 00:00:00.5+00:00"},
      {-62167219201, 0, "-001-12-31T23:59:59Z", "-001-12-31 23:59:59+00:00"},
  };
  for (const auto& f : forms) {
    // Kept in whole seconds because converting year 1 or 10000 to a Time would overflow.
    const sys_seconds at{seconds{f.seconds}};
    EXPECT_EQ(format_rfc3339_utc(at, f.nanos), f.rfc3339) << f.seconds;
    EXPECT_EQ(format_sql_utc(at, f.nanos), f.sql) << f.seconds;
  }
}

TEST(IdValues, ListsAndMarks) {
  // Equality compares the kind as well as the number, so this also proves that unsigned ids become
  // signed values.
  EXPECT_EQ(id_values({3, 1}), (std::vector<Value>{Value(std::int64_t{3}), Value(std::int64_t{1})}));
  std::vector<Value> params{Value("first")};
  EXPECT_EQ(id_marks({7, 8, 9}, params), "?, ?, ?");
  EXPECT_EQ(params.size(), 4u);
  EXPECT_EQ(params.back(), Value(std::int64_t{9}));
  EXPECT_EQ(id_marks({}, params), "NULL");  // "IN (NULL)" matches no row
  // An empty list writes no mark and therefore appends no parameter, keeping the count at four.
  EXPECT_EQ(params.size(), 4u);
}
