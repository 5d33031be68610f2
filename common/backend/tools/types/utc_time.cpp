/*
 * Converts points in time between RFC 3339 text, JSON, Unix seconds and database values. Each
 * value holds whole UTC seconds plus nanoseconds from 0 to 999999999, and the zone offset is kept
 * beside them without affecting the instant. Parsing subtracts the offset once, so formatting and
 * comparison can use the seconds directly. JSON writes go through format_rfc3339, and database
 * writes fall back to it when the instant does not fit a nanosecond time.
 */
#include "common/backend/tools/types/utc_time.hpp"

#include <fmt/format.h>

#include "common/backend/tools/db/time_text.hpp"

namespace tools::types {

using namespace std::chrono;
using db::read_digits;
using db::read_fraction;
using platform::fail;

namespace {
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kZeroUnix = -62135596800;

template <class J>
void to_json_impl(J& j, const UTCTime& t) {
  auto s = t.format_rfc3339();
  // The hook has no result to return, so the year range error becomes an exception.
  if (!s) throw J::other_error::create(501, s.error().what(), &j);
  j = *s;
}

template <class J>
void from_json_impl(const J& j, UTCTime& t) {
  // Leaves t as the caller had it; with get<UTCTime>() that is the default zero time.
  if (j.is_null()) return;
  if (!j.is_string()) throw J::type_error::create(302, "Time.UnmarshalJSON: input is not a JSON string", &j);
  auto r = UTCTime::parse_rfc3339(j.template get_ref<const std::string&>());
  if (!r) throw J::other_error::create(501, r.error().what(), &j);
  t = *r;
}
}  // namespace

// 719162 days of 86400 seconds before 1970.
UTCTime::UTCTime() : secs_(kZeroUnix) {}

UTCTime UTCTime::from_unix(int64_t seconds, int64_t nanoseconds) {
  UTCTime t;
  seconds += nanoseconds / 1000000000;
  nanoseconds %= 1000000000;
  // C++ division truncates toward zero, so a negative remainder borrows one second: from_unix(10,
  // -1) becomes 9 seconds and 999999999 nanoseconds. Comparison relies on this single form for
  // each instant.
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    --seconds;
  }
  t.secs_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanoseconds);
  return t;
}

UTCTime UTCTime::now(const platform::Clock& clock) { return UTCTime(clock.now()); }
UTCTime UTCTime::now() { return UTCTime(system_clock::now()); }

UTCTime UTCTime::utc() const {
  UTCTime t = *this;
  t.offset_ = 0;
  return t;
}

// The offset plays no part: 0001-01-01T03:00:00+03:00 is the zero time too.
bool UTCTime::is_zero() const { return secs_ == kZeroUnix && nanos_ == 0; }

int UTCTime::year() const {
  // floor and not a truncating cast: one second before 1970 must fall on 1969-12-31.
  auto days = floor<std::chrono::days>(seconds_point());
  return static_cast<int>(year_month_day{days}.year());
}

Result<db::Time> UTCTime::time_point() const {
  // int64 nanoseconds: about 1677-09-21 .. 2262-04-11.
  if (secs_ < -9223372036LL || secs_ > 9223372035LL)
    return fail(fmt::format("types UTCTime: {} is outside the range of a database time", secs_));
  // The bounds leave room for the fraction: 9223372035 seconds plus 999999999 nanoseconds is
  // 9223372035999999999, below the int64 limit of 9223372036854775807.
  return db::Time(std::chrono::seconds(secs_)) + std::chrono::nanoseconds(nanos_);
}

Result<std::string> UTCTime::format_rfc3339() const {
  auto sp = seconds_point();
  auto days = floor<std::chrono::days>(sp);
  year_month_day ymd{days};
  int y = static_cast<int>(ymd.year());
  // Checked before formatting, since the text form has exactly four year digits.
  if (y < 0 || y > 9999) return fail("Time.MarshalJSON: year outside of range [0,9999]");
  return db::format_rfc3339_utc(sp, nanos_);
}

Result<std::string> UTCTime::marshal_json() const {
  auto s = KV_TRY(format_rfc3339());
  return "\"" + s + "\"";
}

Result<UTCTime> UTCTime::parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s)); };
  int y, mo, d, h, mi, se;
  // The size test comes before the fixed positions are indexed; the checks after it rely on at
  // least 19 characters.
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !read_digits(s, 11, 2, h) || s[13] != ':' ||
      !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, se))
    return bad();
  size_t p = 19;
  int64_t ns = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    if (!read_fraction(s, p, ns)) return bad();
  }
  int offset = 0;
  // A zone is required: text that ends after the seconds or fraction goes to the last branch and
  // fails.
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!read_digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !read_digits(s, p + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return fail(fmt::format("parsing time \"{}\": time zone offset out of range", s));
    // The sign covers hours and minutes together: -00:30 gives -1800.
    offset = (s[p] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    p += 6;
  } else {
    return bad();
  }
  // Refuses anything after the zone, such as "Zjunk".
  if (p != s.size()) return fail(fmt::format("parsing time \"{}\": extra text", s));
  year_month_day ymd{std::chrono::year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Must run before sys_days, which would turn 2024-02-30 into March 1 without an error. Second 60
  // is refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return fail(fmt::format("parsing time \"{}\": value out of range", s));
  int64_t days = sys_days(ymd).time_since_epoch().count();
  UTCTime t;
  // Local time minus offset gives UTC: 12:00 at +03:00 is 43200 - 10800 = 32400, or 09:00.
  t.secs_ = days * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nanos_ = static_cast<int32_t>(ns);
  t.offset_ = offset;
  return t;
}

Status UTCTime::unmarshal_json(std::string_view json) {
  if (json == "null") return {};
  // The length test matters for a lone quote, which is both front and back and would make size() -
  // 2 wrap around.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"')
    return fail("Time.UnmarshalJSON: input is not a JSON string");
  *this = KV_TRY(parse_rfc3339(json.substr(1, json.size() - 2)));
  return {};
}

Result<db::Value> UTCTime::to_db() const {
  auto tp = time_point();
  if (tp) return db::Value(*tp);
  // Outside the nanosecond range (the zero time, say): the UTC text, which the databases read by column type.
  auto s = format_rfc3339();
  // Reached only when the year is also outside 0..9999, so neither form can hold the instant.
  if (!s) return std::unexpected(s.error().wrap("types UTCTime Value failed"));
  return db::Value(*s);
}

// A match replaces the whole value, so an offset or fraction from an earlier read does not linger.
Status UTCTime::from_db(const db::Value& v) {
  if (auto* t = v.get_if<db::Time>()) {
    *this = UTCTime(*t);
  } else if (auto* i = v.get_if<int64_t>()) {
    *this = from_unix(*i);
  } else if (auto* u = v.get_if<uint64_t>()) {
    *this = from_unix(static_cast<int64_t>(*u));
  }
  return {};
}

// json and ordered_json are distinct types, so each has its own overloads over the shared
// templates.
void to_json(nlohmann::json& j, const UTCTime& t) { to_json_impl(j, t); }
void from_json(const nlohmann::json& j, UTCTime& t) { from_json_impl(j, t); }
void to_json(nlohmann::ordered_json& j, const UTCTime& t) { to_json_impl(j, t); }
void from_json(const nlohmann::ordered_json& j, UTCTime& t) { from_json_impl(j, t); }

}  // namespace tools::types
