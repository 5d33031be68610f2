/*
 * Builds a layout text from date units and reads date texts by it. The builder takes each unit's
 * token from one table and appends the escaped suffix; the reader walks layout and text side by
 * side, collects the fields, and checks them together at the end. The two halves are tied only by
 * the token letters: a token added to the table also needs a case in ParseByLayout, or each text
 * read up to it is refused. There is no state between calls apart from the constant tables.
 */
#include "manager/backend/internal/services/column-service/layout.hpp"

#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

namespace manager::internal::services::column_service {

namespace cc = ::cache_connector::common;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;
using ::tools::platform::Result;

namespace {

// The four sizes of one unit; an empty token: that size is not available.
struct LayoutUnit {
  std::string xl, l, m, s;
};

// The letters are this notation's own and must not go to strftime, where "%n", for one, is a
// newline. The table is built on first use and then only read.
const std::map<std::string, LayoutUnit, std::less<>>& unit_table() {
  static const std::map<std::string, LayoutUnit, std::less<>> table = {
      {"year", {"%Y", "", "%y", ""}},     {"month", {"%B", "%b", "%m", "%n"}}, {"day", {"", "", "%d", "%e"}},
      {"hour", {"", "", "%H", "%k"}},     {"minute", {"", "", "%M", "%i"}},    {"second", {"", "", "%S", "%s"}},
      {"millisecond", {"", "", "", "%f"}}};
  return table;
}

// Looks up the type before the size, so a unit wrong in both reports its type. Month in size "l"
// with suffix "-" becomes "%b-".
Result<std::string> convert_to_layout(const cc::LayoutData& unit) {
  auto it = unit_table().find(unit.Type);
  if (it == unit_table().end()) return std::unexpected(Error(fmt::format("bad layout type: {}", unit.Type)));
  const std::string* token = nullptr;
  if (unit.Value == "xl") token = &it->second.xl;
  else if (unit.Value == "l") token = &it->second.l;
  else if (unit.Value == "m") token = &it->second.m;
  else if (unit.Value == "s") token = &it->second.s;
  else return std::unexpected(Error(fmt::format("bad layout value: {}", unit.Value)));
  // The size is known but this unit has no form for it, such as a month name's counterpart for
  // hours.
  if (token->empty())
    return std::unexpected(Error(fmt::format("layout value {} not implemented for type: {}", unit.Value, unit.Type)));
  std::string out = *token;
  // Doubling percent signs keeps a suffix literal: "%d" becomes "%%d", where an unescaped one
  // would be read as a day token.
  for (char c : unit.Suffix) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// Lower case and in calendar order, because month_name compares lowered text with these and
// returns the index plus one.
constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};

// Changes ASCII letters only, so matching does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads min..max digits at pos.
std::optional<int> digits(std::string_view text, std::size_t& pos, int min, int max) {
  int n = 0, value = 0;
  // Takes as many digits as it may and never gives one back: "%n%d" on "105" reads month 10, then
  // fails because only one digit is left for the day.
  while (n < max && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  // The position has already moved past the digits found, so a caller has to give up on nullopt
  // and not try another reading.
  if (n < min) return std::nullopt;
  return value;
}

// A month name, full (three letters: abbreviated) or nothing, in any case.
std::optional<int> month_name(std::string_view text, std::size_t& pos, bool full) {
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    const std::string_view name = full ? kMonths[m] : kMonths[m].substr(0, 3);
    // Skips names longer than the remaining text, which keeps the index in the comparison below
    // within bounds.
    if (pos + name.size() > text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(text[pos + i]) == name[i];
    if (same) {
      // Moves past the name only after a full match. The short form consumes three letters, so
      // "February" read by "%b" leaves "ruary" for the rest of the layout to match.
      pos += name.size();
      return static_cast<int>(m) + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ConvertLayoutDataToString(const std::vector<cc::LayoutData>& units) {
  std::string layout;
  for (const auto& unit : units) {
    // The suffix of a disabled unit goes with it, and its type and size are not checked.
    if (unit.Disabled) continue;
    auto token = convert_to_layout(unit);
    if (!token) return fail_wrap(token.error(), "column service ConvertLayoutDataToString convertToLayout failed");
    layout += *token;
  }
  return layout;
}

std::optional<cc::TimeValue> ParseByLayout(std::string_view text, std::string_view layout) {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // A percent sign at the very end of the layout has no letter after it and is matched as a
    // literal.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      if (pos >= text.size() || text[pos] != layout[i]) return std::nullopt;
      ++pos;
      continue;
    }
    const char token = layout[++i];
    std::optional<int> v;
    switch (token) {
      case '%':
        if (pos >= text.size() || text[pos] != '%') return std::nullopt;
        ++pos;
        // Continues the loop over the layout, passing by the check of v below, which a literal
        // leaves empty.
        continue;
      case 'Y':
        v = digits(text, pos, 4, 4);
        if (v) year = *v;
        break;
      case 'y':
        v = digits(text, pos, 2, 2);
        if (v) year = *v >= 69 ? 1900 + *v : 2000 + *v;
        break;
      case 'B':
        v = month_name(text, pos, true);
        if (v) month = *v;
        break;
      case 'b':
        v = month_name(text, pos, false);
        if (v) month = *v;
        break;
      case 'm':
        v = digits(text, pos, 2, 2);
        if (v) month = *v;
        break;
      case 'n':
        v = digits(text, pos, 1, 2);
        if (v) month = *v;
        break;
      case 'd':
        v = digits(text, pos, 2, 2);
        if (v) day = *v;
        break;
      case 'e':
        v = digits(text, pos, 1, 2);
        if (v) day = *v;
        break;
      case 'H':
      case 'k':
        v = digits(text, pos, 1, 2);
        if (v) hour = *v;
        break;
      case 'M':
        v = digits(text, pos, 2, 2);
        if (v) minute = *v;
        break;
      case 'i':
        v = digits(text, pos, 1, 2);
        if (v) minute = *v;
        break;
      case 'S':
        v = digits(text, pos, 2, 2);
        if (v) second = *v;
        break;
      case 's':
        v = digits(text, pos, 1, 2);
        if (v) second = *v;
        break;
      case 'f': {
        // The first digit is worth 100,000,000 ns, so "5" gives 500,000,000. After nine digits the
        // scale is 0: further digits are consumed but add nothing, and the sum stays below one
        // second.
        std::int64_t scale = 100000000;
        nanos = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          nanos += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        continue;
      }
      default: return std::nullopt;  // not a token of this notation
    }
    if (!v) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The digits carry no sign, so upper limits are enough for the time fields. A second of 60 is
  // refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Catches what depends on the month and year: day 0, 31 April, or 29 February 2023, while 29
  // February 2024 passes.
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return cc::TimeValue{static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second,
                       static_cast<std::uint32_t>(nanos)};
}

}  // namespace manager::internal::services::column_service
