/*
 * Converts database values to C++ types and to text, parses time text, and builds parameters for
 * lists of ids. The bool, number and time getters switch on the stored kind, and a kind or value
 * they cannot take breaks out of the switch to one shared error made by cannot. Text goes through
 * parse_int, parse_double or parse_time_text, which refuse it when characters are left unread.
 * Times go the other way through split_time into the writers that take seconds and nanoseconds.
 */
#include "common/backend/tools/db/value.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <fmt/format.h>

#include "common/backend/tools/db/time_text.hpp"

namespace tools::db {

using platform::fail;

std::string_view kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int64";
    case Value::Kind::Uint: return "uint64";
    case Value::Kind::Double: return "double";
    case Value::Kind::Text: return "text";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Time: return "time";
  }
  return "?";
}

namespace {

Error cannot(const Value& v, std::string_view to) {
  return Error(fmt::format("db cannot convert {} value {} to {}", kind_name(v.kind()),
                           v.kind() == Value::Kind::Bytes ? std::string("(bytes)") : v.to_text(), to));
}

template <class I>
bool parse_int(std::string_view s, I& out) {
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  // from_chars does not accept a leading plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requiring p at the end rejects 12abc, and an out-of-range number is reported in ec.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parse_double(std::string_view s, double& out) {
  if (s == "NaN") {
    out = std::nan("");
    return true;
  }
  if (s == "Infinity" || s == "inf" || s == "+Infinity") {
    out = INFINITY;
    return true;
  }
  if (s == "-Infinity" || s == "-inf") {
    out = -INFINITY;
    return true;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

Result<bool> Value::as_bool() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<int64_t>(v_) != 0;
    case Kind::Uint: return std::get<uint64_t>(v_) != 0;
    case Kind::Text: {
      const auto& s = std::get<std::string>(v_);
      // Only these exact spellings count; True or yes end in the error.
      if (s == "t" || s == "true" || s == "TRUE" || s == "1") return true;
      if (s == "f" || s == "false" || s == "FALSE" || s == "0") return false;
      break;
    }
    default: break;
  }
  return std::unexpected(cannot(*this, "bool"));
}

Result<int64_t> Value::as_int64() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Kind::Int: return std::get<int64_t>(v_);
    case Kind::Uint: {
      uint64_t u = std::get<uint64_t>(v_);
      // Breaking out reports an error where the cast would turn 2^63 negative.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      return static_cast<int64_t>(u);
    }
    case Kind::Double: {
      double d = std::get<double>(v_);
      // The upper bound is 2^63 and excluded, since a double cannot hold the int64 maximum, 2^63 -
      // 1. NaN fails the first test because it differs from itself; 2.5 fails it because trunc
      // gives 2.
      if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) break;
      return static_cast<int64_t>(d);
    }
    case Kind::Text: {
      int64_t i;
      if (parse_int(std::get<std::string>(v_), i)) return i;
      break;
    }
    default: break;
  }
  return std::unexpected(cannot(*this, "int64"));
}

Result<uint64_t> Value::as_uint64() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_) ? 1u : 0u;
    case Kind::Int: {
      int64_t i = std::get<int64_t>(v_);
      if (i < 0) break;
      return static_cast<uint64_t>(i);
    }
    case Kind::Uint: return std::get<uint64_t>(v_);
    case Kind::Double: {
      double d = std::get<double>(v_);
      if (std::trunc(d) != d || d < 0 || d >= 1.8446744073709552e19) break;
      return static_cast<uint64_t>(d);
    }
    case Kind::Text: {
      uint64_t u;
      if (parse_int(std::get<std::string>(v_), u)) return u;
      break;
    }
    default: break;
  }
  return std::unexpected(cannot(*this, "uint64"));
}

Result<double> Value::as_double() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Kind::Uint: return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::Double: return std::get<double>(v_);
    case Kind::Text: {
      double d;
      if (parse_double(std::get<std::string>(v_), d)) return d;
      break;
    }
    default: break;
  }
  return std::unexpected(cannot(*this, "double"));
}

Result<std::string> Value::as_text() const {
  // Text and bytes only: a number is not turned into text here, as to_text does.
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Bytes>(&v_)) return b->data;
  return std::unexpected(cannot(*this, "text"));
}

Result<std::string> Value::as_bytes() const { return as_text(); }

Result<Time> Value::as_time() const {
  switch (kind()) {
    case Kind::Time: return std::get<Time>(v_);
    case Kind::Int: return Time(std::chrono::seconds(std::get<int64_t>(v_)));
    case Kind::Text: {
      auto p = parse_time_text(std::get<std::string>(v_));
      // The parsed offset is dropped, since time already has it subtracted.
      if (p) return p->time;
      break;
    }
    default: break;
  }
  return std::unexpected(cannot(*this, "time"));
}

std::string Value::to_text() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return std::get<bool>(v_) ? "true" : "false";
    case Kind::Int: return std::to_string(std::get<int64_t>(v_));
    case Kind::Uint: return std::to_string(std::get<uint64_t>(v_));
    case Kind::Double: return fmt::format("{}", std::get<double>(v_));
    case Kind::Text: return std::get<std::string>(v_);
    case Kind::Bytes: return std::get<Bytes>(v_).data;
    case Kind::Time: return format_rfc3339_utc(std::get<Time>(v_));
  }
  return {};
}

namespace {

// A time as its whole second and the nanoseconds past it.
std::pair<std::chrono::sys_seconds, int64_t> split_time(Time t) {
  // floor, not truncation, keeps the rest from 0 to 999999999 before 1970 too: 1 ns before the
  // epoch is second -1 plus 999999999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return {std::chrono::sys_seconds(secs.time_since_epoch()), (t - secs).count()};
}

}  // namespace

std::string format_rfc3339_utc(Time t) {
  const auto [secs, nanos] = split_time(t);
  return format_rfc3339_utc(secs, nanos);
}

size_t write_sql_utc(char* out, Time t) {
  const auto [secs, nanos] = split_time(t);
  return write_sql_utc(out, secs, nanos);
}

// Reads a date, optionally followed by a time of day, fraction and zone, moving p along the text;
// p must end at its size. A date alone means midnight, and a missing zone counts as UTC.
// 2024-03-05 10:20:30.5+02:00 gives offset 7200 and the instant 08:20:30.5 UTC.
Result<ParsedTime> parse_time_text(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return fail(fmt::format("db cannot parse time \"{}\"", s)); };
  int y, mo, d, h = 0, mi = 0, se = 0;
  size_t p = 0;
  bool neg_year = false;
  if (!s.empty() && s[0] == '-') {
    neg_year = true;
    p = 1;
  }
  // Years may have more than four digits in PostgreSQL output; read digits up to '-'.
  size_t ye = s.find('-', p);
  if (ye == std::string_view::npos || ye - p < 4 || !read_digits(s, p, ye - p, y)) return bad();
  if (neg_year) y = -y;
  p = ye + 1;
  // The size test stands before s[p + 2] is read, which keeps a cut-off date such as 2024-03 from
  // being indexed past its end.
  if (!read_digits(s, p, 2, mo) || s.size() < p + 5 || s[p + 2] != '-' || !read_digits(s, p + 3, 2, d)) return bad();
  p += 5;
  int64_t ns = 0;
  int offset = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return bad();
    ++p;
    if (!read_digits(s, p, 2, h) || s.size() < p + 8 || s[p + 2] != ':' || !read_digits(s, p + 3, 2, mi) ||
        s[p + 5] != ':' || !read_digits(s, p + 6, 2, se))
      return bad();
    p += 8;
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      if (!read_fraction(s, p, ns)) return bad();
    }
    while (p < s.size() && s[p] == ' ') ++p;
    if (p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int oh, om = 0, os = 0;
        if (!read_digits(s, p, 2, oh)) return bad();
        p += 2;
        // The colons are optional and minutes and seconds may be absent, so +02, +0530 and +05:30
        // are all read; the last gives 5 * 3600 + 30 * 60 = 19800.
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size()) {
          if (!read_digits(s, p, 2, om)) return bad();
          p += 2;
          if (p < s.size() && s[p] == ':') ++p;
          if (p < s.size()) {
            if (!read_digits(s, p, 2, os)) return bad();
            p += 2;
          }
        }
        offset = sign * (oh * 3600 + om * 60 + os);
      } else {
        return bad();
      }
    }
    if (p != s.size()) return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as February 30. Hour 24 and second 60 are let through and roll over in
  // the sum: 2016-12-31T23:59:60Z becomes 2017-01-01T00:00:00Z.
  if (!ymd.ok() || h > 24 || mi > 59 || se > 60) return bad();
  // A Time holds nanoseconds in 64 bits: about the years 1678 to 2261.
  if (y < 1678 || y > 2261) return fail(fmt::format("db time \"{}\" is outside the years 1678 to 2261", s));
  // The offset is subtracted because the text holds local time, which is UTC plus the offset. The
  // year limit above keeps the sum inside 64 bits.
  Time t = time_point_cast<nanoseconds>(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(ns) -
           seconds(offset);
  return ParsedTime{t, offset};
}

// One signed value per id, in the same order and with duplicates kept.
std::vector<Value> id_values(const std::vector<std::uint64_t>& ids) {
  std::vector<Value> out;
  out.reserve(ids.size());
  for (auto id : ids) out.emplace_back(static_cast<std::int64_t>(id));
  return out;
}

// Returns the placeholders and appends their values to params, leaving what is already there. Ids
// 7 and 9 give "?, ?" and add 7 and 9, so the marks belong after the placeholders of the earlier
// values.
std::string id_marks(const std::vector<std::uint64_t>& ids, std::vector<Value>& params) {
  // Inside IN (...) a lone NULL is valid SQL and matches no row, which is what an empty list
  // means.
  if (ids.empty()) return "NULL";
  std::string s;
  for (auto id : ids) {
    s += s.empty() ? "?" : ", ?";
    params.emplace_back(static_cast<std::int64_t>(id));
  }
  return s;
}

}  // namespace tools::db
