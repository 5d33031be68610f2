/*
 * Turns values of one column type into another. GetTypeConverter picks the function for a pair of
 * types, and null_safe wraps it so that null input comes back as null before the function runs.
 * The functions read whichever kind a value holds through printed, number and boolean, and answer
 * null for what they can't convert; an error comes only for a pair of types that has no converter.
 */
#include "manager/backend/internal/services/column-service/converters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "manager/backend/internal/services/column-service/layout.hpp"

namespace manager::internal::services::column_service {

namespace cc = ::cache_connector::common;
using cc::ColumnType;
using cc::Value;
using ::tools::platform::Error;
using ::tools::platform::Result;

std::string NumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // One shortest conversion: its digits are also the shortest fixed form's, which is laid out from them
  // in place when the exponent is small.
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* e = std::find(buf, end, 'e');
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so the plus of "e+03" is skipped first.
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  // Fixed form covers exponents -4 to 5: 123456 is written out, while 1000000 stays "1e+06".
  if (exponent < -4 || exponent >= 6) return std::string(buf, end);
  // The mantissa is "d" or "d.ddd": at most 17 digits, laid out with at most 5 zeros before or after them.
  char out[48];
  char* o = out;
  const char* p = buf;
  if (*p == '-') *o++ = *p++;
  const char first = *p++;
  const char* rest = p < e && *p == '.' ? p + 1 : p;  // the digits after the first
  const auto more = static_cast<std::size_t>(e - rest);
  if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    // For 0.00125 the mantissa is "1.25" and the exponent -3, so two zeros go in before the
    // digits.
    for (int z = -exponent - 1; z > 0; --z) *o++ = '0';
    *o++ = first;
    o = std::copy(rest, e, o);
    return std::string(out, o);
  }
  const auto whole = static_cast<std::size_t>(exponent);  // digits after the first before the point
  *o++ = first;
  // No fraction is left, so missing places are filled with zeros: 1200 is "1.2e+03", with one
  // digit after the first and three places, hence two zeros.
  if (more <= whole) {
    o = std::copy(rest, e, o);
    for (std::size_t z = more; z < whole; ++z) *o++ = '0';
    return std::string(out, o);
  }
  // 1234.5 has "2345" after its first digit and exponent 3, so "234" goes before the point and "5"
  // after it.
  o = std::copy(rest, rest + whole, o);
  *o++ = '.';
  o = std::copy(rest + whole, e, o);
  return std::string(out, o);
}

std::string DateTimeText(const cc::TimeValue& t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  // The text is in the process's local time zone, so the same instant reads differently under
  // another zone setting.
  localtime_r(&secs, &local);
  char date[32], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  std::string fraction;
  if (t.nanos != 0) {
    // Padding to nine digits keeps the place value before trailing zeros go: 500000000 gives ".5",
    // 5000000 gives ".005".
    fraction = fmt::format(".{:09d}", t.nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return std::string(date) + fraction + " " + zone;
}

namespace {

// The printed form of a value read back from a cache.
std::string printed(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return std::to_string(v.get<std::int64_t>());
    case Value::Kind::Float: return NumberText(v.get<double>());
    case Value::Kind::Bool: return v.get<bool>() ? "true" : "false";
    case Value::Kind::Time: return DateTimeText(v.get<cc::TimeValue>());
    default: return v.text();
  }
}

// A number of any kind the caches give (integers, floats).
std::optional<double> number(const Value& v) {
  if (auto* d = v.get_if<double>()) return *d;
  if (auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// A boolean as each cache stores it (SQLite keeps 0 and 1).
std::optional<bool> boolean(const Value& v) {
  if (auto* b = v.get_if<bool>()) return *b;
  if (auto* i = v.get_if<std::int64_t>()) return *i != 0;
  return std::nullopt;
}

Value text_to_number(const Value& v, std::string_view) {
  std::string s = printed(v);
  // Only the first comma becomes a point: "1,5" gives 1.5, while "1,234,5" keeps its second comma
  // and ends as null.
  if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be a number, so spaces around it or a unit after it give null. from_chars
  // also reads "inf" and "nan", which the finite check turns away.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || !std::isfinite(d)) return nullptr;
  return d;
}

Value bool_to_number(const Value& v, std::string_view) {
  auto b = boolean(v);
  if (!b) return nullptr;
  return std::int64_t{*b ? 1 : 0};
}

Value text_to_datetime(const Value& v, std::string_view layout) {
  auto t = ParseByLayout(printed(v), layout);
  if (!t) return nullptr;
  return *t;
}

Value number_to_datetime(const Value& v, std::string_view) {
  auto d = number(v);
  // The bound keeps the cast below within the 64-bit range; converting a larger double would be
  // undefined.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 9.2e18) return nullptr;
  const auto ms = static_cast<std::int64_t>(std::trunc(*d));
  std::int64_t secs = ms / 1000, rest = ms % 1000;
  // The number is milliseconds since the epoch, and nanoseconds can't be negative, so a second is
  // borrowed: -1500 splits into -1 and -500, then becomes -2 seconds and 500 ms.
  if (rest < 0) {
    --secs;
    rest += 1000;
  }
  return cc::TimeValue{secs, static_cast<std::uint32_t>(rest * 1000000)};
}

Value number_to_text(const Value& v, std::string_view) {
  // A value that already holds a string passes unchanged; other non-numeric kinds give null.
  if (!number(v)) return v.is<std::string>() ? v : Value(nullptr);
  return printed(v);
}

Value datetime_to_text(const Value& v, std::string_view) {
  if (v.is<std::string>()) return v;
  if (v.is<cc::TimeValue>()) return printed(v);
  // Caches that hand date-times back in their text forms.
  std::optional<cc::TimeValue> t;
  if (auto* dt = v.get_if<cc::Datetime>()) t = ParseByLayout(dt->text, "%Y-%m-%dT%H:%M:%S.%fZ");
  if (auto* d = v.get_if<cc::Date>()) t = ParseByLayout(d->text, "%Y-%m-%d");
  if (!t) return nullptr;
  return DateTimeText(*t);
}

Value bool_to_text(const Value& v, std::string_view) {
  auto b = boolean(v);
  if (!b) return nullptr;
  return std::string(*b ? "true" : "false");
}

// Only the function pointer is captured, so the returned converter keeps no state between calls.
ConvertFunction null_safe(Value (*f)(const Value&, std::string_view)) {
  return [f](const Value& v, std::string_view layout) -> Value {
    if (v.is_null()) return nullptr;
    return f(v, layout);
  };
}

}  // namespace

// The order of the pair matters, and a type paired with itself is an error too, so callers must
// check the result before using it.
Result<ConvertFunction> GetTypeConverter(ColumnType from, ColumnType to) {
  using enum ColumnType;
  if (from == Text && to == Number) return null_safe(text_to_number);
  if (from == Boolean && to == Number) return null_safe(bool_to_number);
  if (from == Text && to == DateTime) return null_safe(text_to_datetime);
  if (from == Number && to == DateTime) return null_safe(number_to_datetime);
  if (from == Number && to == Text) return null_safe(number_to_text);
  if (from == DateTime && to == Text) return null_safe(datetime_to_text);
  if (from == Boolean && to == Text) return null_safe(bool_to_text);
  return std::unexpected(
      Error(fmt::format("converter from {} to {} not implemented", static_cast<int>(from), static_cast<int>(to))));
}

}  // namespace manager::internal::services::column_service
