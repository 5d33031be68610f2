/*
 * Turns one cell value into text and appends one field to a CSV line; the commas and line ends are
 * left to the caller. ValueText picks the text by the value's kind and passes floating point and
 * time values on to helpers, and AppendField then decides on quoting from the finished text alone.
 * Nothing is kept between calls, so threads that each fill their own line do not disturb one
 * another.
 */
#include "manager/backend/internal/tools/export/csv.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace manager::internal::tools::export_ {

// Takes the shortest digits and the decimal exponent from to_chars and lays them out anew.
// 123456.5 arrives as 1.234565e+05: digits 1234565 and exponent 5, so six digits go before the
// point and the last one after it.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+05"
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a "+" is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.0001 has exponent -4 and the single digit 1: three zeros follow "0." before it.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto int_digits = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
  return out;
}

namespace {

std::string time_text(const ::tools::db::Time& t) {
  // floor, unlike a plain cast, rounds down for times before 1970 too, so the remainder is never
  // negative: half a second before the epoch gives second -1 and a fraction of .5.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = base;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// Whether the UTF-8 text begins with a Unicode white-space character.
bool starts_with_space(std::string_view s) {
  // Reads the first byte unchecked, so the text must not be empty; AppendField tests that first.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c < 0x80) return false;
  // Decode one code point.
  char32_t cp = 0;
  std::size_t n = 0;
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    n = 3;
  } else {
    return false;
  }
  if (s.size() < n) return false;
  // Each following byte adds six bits: C2 A0 gives 2, then 2 * 64 + 0x20 = 0xA0, the no-break
  // space.
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string ValueText(const ::tools::db::Value& v) {
  using K = ::tools::db::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "<nil>";
    case K::Bool: return *v.as_bool() ? "true" : "false";
    case K::Int: return std::to_string(*v.as_int64());
    case K::Uint: return std::to_string(*v.as_uint64());
    case K::Double: return FloatText(*v.as_double());
    case K::Text: return *v.as_text();
    case K::Bytes: {
      std::string out = "[";
      const std::string b = *v.as_bytes();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ' ';
        // Without the cast a byte such as 0xff could print as -1 instead of 255.
        out += std::to_string(static_cast<unsigned char>(b[i]));
      }
      return out + "]";
    }
    case K::Time: return time_text(*v.as_time());
  }
  return {};
}

void AppendField(std::string& line, std::string_view field) {
  const bool quote = !field.empty() && (field == "\\." || field.find_first_of(",\"\r\n") != std::string_view::npos ||
                                        starts_with_space(field));
  if (!quote) {
    line.append(field);
    return;
  }
  line.push_back('"');
  for (char c : field) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

}  // namespace manager::internal::tools::export_
