/*
 * Converts between nanosecond counts and compact duration texts. Formatting picks one unit below a
 * second and splits larger values into hours, minutes and seconds, working on an unsigned
 * magnitude and adding the sign last. Parsing reads number and unit pairs from left to right, sums
 * them as nanoseconds, and reports malformed text as an error value.
 */
#include "common/backend/tools/platform/duration.hpp"

#include <cctype>
#include <cmath>
#include <limits>

namespace tools::platform {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed (no point when the fraction is zero).
std::string fixed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores leading zeros lost by to_string: v = 1050000 with prec 6 leaves 50000, padded to
    // "050000" and trimmed to "05", giving "1.05".
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the smallest int64_t value from overflowing, since its
  // magnitude does not fit the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fixed(u, 3) + "\xC2\xB5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    // For 3723500000000 ns this leaves 3.5 s and 62 minutes, written as "1h2m3.5s". Zero minutes
    // are kept below an hour: one hour is "1h0m0s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = fixed(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> parse_duration(const std::string& text) {
  auto bad = [&] { return fail("time: invalid duration \"" + text + "\""); };
  std::string s = text;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s.substr(i) == "0") return std::chrono::nanoseconds(0);
  if (i >= s.size()) return bad();
  long double total = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return bad();
    long double v = std::stold(s.substr(start, i - start));
    // The unit runs up to the next digit or point, so "2h45m" is read as 2 h and then 45 m, adding
    // up to 9.9e12 ns.
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    // Microseconds have three spellings: "us", and the micro sign or the Greek letter mu in UTF-8.
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else if (unit.empty()) return fail("time: missing unit in duration \"" + text + "\"");
    else return fail("time: unknown unit \"" + unit + "\" in duration \"" + text + "\"");
    total += v * mult;
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  // Fractions of a nanosecond round to the nearest, halves away from zero: "1.5ns" becomes 2.
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace tools::platform
