/*
 * Parses cron expressions into one bit set per field and computes fire times from those sets.
 * Parse splits the text, turns each field into the values it admits and copies them into the
 * expression, after which the text is no longer needed. Next walks the calendar from the coarsest
 * field to the finest until all of them match. Nth calls Next once and then counts whole days
 * arithmetically instead of repeating the walk. Both use day_matches for the rule that combines
 * the two day fields, and both work on UTC calendar fields and stop at kLastYear.
 */
#include "manager/backend/pkg/scheduler/triggers/cron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace manager::pkg::scheduler::triggers {

namespace {

namespace pf = ::tools::platform;
using namespace std::chrono;

// Names have to be lower case and three letters long, because value_of lowers only the input and
// compares exactly three characters. The position gives the value: "feb" is at index 1, and with
// lo = 1 that makes month 2.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Bounds are inclusive. hi also sets the size of the value table that parse_field builds.
struct FieldSpec {
  const char* name;
  int lo;
  int hi;
  // Names of lo, lo+1, ... (empty when the field has none).
  const std::string_view* names = nullptr;
  std::size_t name_count = 0;
  bool question_mark = false;  // "?" accepted as "*"
};

// Empty parts are kept, so "1,,2" gives three parts and value_of then rejects the empty one. The
// views point into the input, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Runs of whitespace count as one separator, and blanks at either end produce no field. Empty text
// gives an empty list.
std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts a name in any letter case or a decimal number, then checks the number against the
// field's bounds. Fields without names have name_count 0, so a word there ends in the unknown name
// error.
Result<int> value_of(std::string_view text, const FieldSpec& f) {
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    if (text.size() == 3) {
      for (std::size_t i = 0; i < f.name_count; ++i) {
        bool same = true;
        for (std::size_t k = 0; k < 3; ++k) {
          if (std::tolower(static_cast<unsigned char>(text[k])) != f.names[i][k]) same = false;
        }
        if (same) return f.lo + static_cast<int>(i);
      }
    }
    return pf::fail(fmt::format("unknown name \"{}\"", text));
  }
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Requires the whole text to be consumed, so "5x" is refused instead of being read as 5. A
  // number too large for int is reported here as well.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return pf::fail(fmt::format("\"{}\" is not a number", text));
  }
  if (v < f.lo || v > f.hi) return pf::fail(fmt::format("{} is out of range {}-{}", v, f.lo, f.hi));
  return v;
}

// The values a field admits (index = value), and whether it was written "*" or "?".
struct Parsed {
  // Sized hi + 1 by parse_field, so a value can be used directly as the index even where the field
  // starts at 1.
  std::vector<bool> set;
  bool any = false;
};

// The result is the union of the comma-separated parts. For minutes, "10-30/10,45" admits 10, 20,
// 30 and 45.
Result<Parsed> parse_field(std::string_view text, const FieldSpec& f) {
  Parsed out;
  out.set.assign(static_cast<std::size_t>(f.hi) + 1, false);
  out.any = text == "*" || (f.question_mark && text == "?");
  auto failed = [&](const pf::Error& e) { return pf::fail(e.wrap(fmt::format("cron {} field \"{}\"", f.name, text))); };
  for (std::string_view part : split(text, ',')) {
    std::string_view range = part;
    int step = 1;
    bool stepped = false;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      std::string_view st = part.substr(slash + 1);
      auto [p, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
      if (st.empty() || ec != std::errc() || p != st.data() + st.size() || step < 1) {
        return failed(pf::Error(fmt::format("bad step \"{}\"", st)));
      }
      stepped = true;
    }
    int lo = f.lo, hi = f.hi;
    if (range == "*" || (f.question_mark && range == "?")) {
      // the whole range
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = value_of(range.substr(0, dash), f);
      if (!a) return failed(a.error());
      auto b = value_of(range.substr(dash + 1), f);
      if (!b) return failed(b.error());
      // Ranges do not wrap. "fri-sun" becomes 5-0 and is refused, while "5-7" covers the same days
      // because 7 is accepted as a number.
      if (*a > *b) return failed(pf::Error(fmt::format("range {}-{} runs backwards", *a, *b)));
      lo = *a;
      hi = *b;
    } else {
      auto a = value_of(range, f);
      if (!a) return failed(a.error());
      lo = *a;
      // For minutes, "5/20" gives 5, 25 and 45, whereas a plain "5" gives just 5.
      hi = stepped ? f.hi : *a;  // "a/n": from a to the end of the field
    }
    for (int v = lo; v <= hi; v += step) out.set[static_cast<std::size_t>(v)] = true;
  }
  return out;
}

// Shifts each value down by the offset, so year kFirstYear + 3 lands on bit 3. No admitted value
// may be below the offset, as the unsigned subtraction would wrap; parse_field guarantees that for
// years through the field's lower bound.
template <std::size_t N>
void copy_into(std::bitset<N>& dst, const Parsed& p, int offset = 0) {
  for (std::size_t v = 0; v < p.set.size(); ++v) {
    if (p.set[v]) dst.set(v - static_cast<std::size_t>(offset));
  }
}

// Returns an empty view for an unknown word, which Parse turns into an error. The match is
// case-sensitive.
std::string_view shorthand(std::string_view text) {
  if (text == "@yearly" || text == "@annually") return "0 0 1 1 *";
  if (text == "@monthly") return "0 0 1 * *";
  if (text == "@weekly") return "0 0 * * 0";
  if (text == "@daily") return "0 0 * * *";
  if (text == "@hourly") return "0 * * * *";
  return {};
}

}  // namespace

// Five fields are minute, hour, day of month, month and day of week. A sixth is the year, not the
// seconds; seconds come first only when there are seven fields. Without them the seconds are 0 and
// the year is unrestricted. Fields after the seventh are ignored.
Result<CronExpression> CronExpression::Parse(std::string_view text) {
  std::vector<std::string_view> f = fields_of(text);
  if (f.size() == 1 && !f[0].empty() && f[0][0] == '@') {
    std::string_view expanded = shorthand(f[0]);
    if (expanded.empty()) return pf::fail(fmt::format("cron unknown shorthand \"{}\"", f[0]));
    f = fields_of(expanded);
  }
  if (f.size() < 5) return pf::fail("missing field(s)");
  if (f.size() > 7) f.resize(7);
  std::string_view sec = "0", year = "*";
  std::size_t first = 0;
  if (f.size() == 7) {
    sec = f[0];
    first = 1;
    year = f[6];
  } else if (f.size() == 6) {
    year = f[5];
  }

  // Inside this function these names hide the std::chrono types that are spelled the same.
  const FieldSpec seconds{"seconds", 0, 59};
  const FieldSpec minutes{"minute", 0, 59};
  const FieldSpec hours{"hour", 0, 23};
  const FieldSpec days{"day of month", 1, 31, nullptr, 0, true};
  const FieldSpec months{"month", 1, 12, kMonthNames.data(), kMonthNames.size()};
  const FieldSpec weekdays{"day of week", 0, 7, kDayNames.data(), kDayNames.size(), true};
  const FieldSpec years{"year", kFirstYear, kLastYear};

  CronExpression e;
  auto s = parse_field(sec, seconds);
  if (!s) return std::unexpected(s.error());
  copy_into(e.seconds_, *s);
  auto mi = parse_field(f[first], minutes);
  if (!mi) return std::unexpected(mi.error());
  copy_into(e.minutes_, *mi);
  auto h = parse_field(f[first + 1], hours);
  if (!h) return std::unexpected(h.error());
  copy_into(e.hours_, *h);
  auto d = parse_field(f[first + 2], days);
  if (!d) return std::unexpected(d.error());
  copy_into(e.days_, *d);
  e.days_any_ = d->any;
  auto mo = parse_field(f[first + 3], months);
  if (!mo) return std::unexpected(mo.error());
  copy_into(e.months_, *mo);
  auto w = parse_field(f[first + 4], weekdays);
  if (!w) return std::unexpected(w.error());
  // day_matches looks weekdays up by C encoding, 0 for Sunday to 6 for Saturday, so a 7 has to be
  // folded onto 0 before the last entry is cut off.
  if (w->set[7]) w->set[0] = true;  // 7 is Sunday too
  w->set.resize(7);
  copy_into(e.weekdays_, *w);
  e.weekdays_any_ = w->any;
  auto y = parse_field(year, years);
  if (!y) return std::unexpected(y.error());
  // Years are the only field stored with an offset; the other sets use the value itself as the
  // bit, which leaves bit 0 of days and months unused.
  copy_into(e.years_, *y, kFirstYear);
  return e;
}

// "0 0 13 * 5" matches each 13th and each Friday, while "0 0 13 * *" matches the 13th alone, since
// the unrestricted weekday set is full. The date must exist: the conversion to sys_days would
// carry 30 February into March and give that day's weekday.
bool CronExpression::day_matches(year_month_day ymd) const {
  bool dom = days_.test(static_cast<unsigned>(ymd.day()));
  bool dow = weekdays_.test(weekday(sys_days(ymd)).c_encoding());
  // Both day fields restricted: either one matching is enough. One of them "*": the other decides.
  if (!days_any_ && !weekdays_any_) return dom || dow;
  return dom && dow;
}

// Gives the first match strictly after t. For "30 9 * * *" and 10:15:00 the walk starts at
// 10:15:01, runs the hours past 23 into the next day and stops there at 09:30:00. The result is
// empty if nothing matches up to kLastYear, as with 30 February.
std::optional<Time> CronExpression::Next(Time t) const {
  // Rounding down and adding one second excludes t itself: both 12:00:00 and 12:00:00.5 start the
  // search at 12:00:01.
  sys_seconds start = floor<seconds>(t) + seconds(1);
  // Starting no earlier than kFirstYear also keeps the index into years_ from going negative.
  if (start < sys_seconds(sys_days(year(kFirstYear) / January / 1))) {
    start = sys_seconds(sys_days(year(kFirstYear) / January / 1));
  }
  sys_days day0 = floor<days>(start);
  year_month_day ymd(day0);
  int y = static_cast<int>(ymd.year());
  unsigned mo = static_cast<unsigned>(ymd.month());
  unsigned d = static_cast<unsigned>(ymd.day());
  hh_mm_ss tod(start - day0);
  int h = static_cast<int>(tod.hours().count());
  int mi = static_cast<int>(tod.minutes().count());
  int s = static_cast<int>(tod.seconds().count());

  // Moving a field on resets all finer ones, otherwise earlier times in the new day would be
  // skipped. d may run past the end of the month here; the ok() check in the loop catches that.
  auto next_day = [&] {
    ++d;
    h = mi = s = 0;
  };
  auto next_month = [&] {
    d = 1;
    h = mi = s = 0;
    if (++mo > 12) {
      mo = 1;
      ++y;
    }
  };
  // Each pass moves at least one field on, so the walk ends at the year bound.
  while (y <= kLastYear) {
    if (!years_.test(static_cast<std::size_t>(y - kFirstYear))) {
      ++y;
      mo = d = 1;
      h = mi = s = 0;
      // Each change restarts the checks from the year, because a carry can alter a coarser field
      // that had already matched.
      continue;
    }
    if (!months_.test(mo)) {
      next_month();
      continue;
    }
    year_month_day cur{year(y), month(mo), day(d)};
    // Has to come before day_matches, which needs a real date. 29 February 2027 fails here and the
    // walk goes on at 1 March.
    if (!cur.ok()) {
      next_month();
      continue;
    }
    if (!day_matches(cur)) {
      next_day();
      continue;
    }
    if (!hours_.test(static_cast<std::size_t>(h))) {
      mi = s = 0;
      if (++h > 23) next_day();
      continue;
    }
    if (!minutes_.test(static_cast<std::size_t>(mi))) {
      s = 0;
      if (++mi > 59) {
        mi = 0;
        if (++h > 23) next_day();
      }
      continue;
    }
    if (!seconds_.test(static_cast<std::size_t>(s))) {
      if (++s > 59) {
        s = 0;
        if (++mi > 59) {
          mi = 0;
          if (++h > 23) next_day();
        }
      }
      continue;
    }
    return Time(sys_days(cur) + hours(h) + minutes(mi) + seconds(s));
  }
  return std::nullopt;
}

// Counts from 1, so n = 1 equals Next and n = 0 has no answer. The cost depends on the number of
// days crossed, not on n, which matters for expressions that fire every second.
std::optional<Time> CronExpression::Nth(Time t, std::uint64_t n) const {
  if (n == 0) return std::nullopt;
  auto first = Next(t);
  if (!first || n == 1) return first;
  // The times of day of a matching day, in order: index i is (hours[i / (M S)], minutes[(i / S) % M],
  // seconds[i % S]).
  std::vector<int> hs, ms, ss;
  for (int v = 0; v < 24; ++v)
    if (hours_.test(static_cast<std::size_t>(v))) hs.push_back(v);
  for (int v = 0; v < 60; ++v) {
    if (minutes_.test(static_cast<std::size_t>(v))) ms.push_back(v);
    if (seconds_.test(static_cast<std::size_t>(v))) ss.push_back(v);
  }
  // At least 1, since Next has found a time and so none of the three lists is empty; the divisions
  // in at depend on that.
  const std::uint64_t per_day = hs.size() * ms.size() * ss.size();
  // With hours {9, 17}, minutes {0, 30} and second 0, index 3 gives hs[3 / 2] = 17 and ms[3 % 2] =
  // 30, that is 17:30.
  auto at = [&](sys_days day, std::uint64_t i) {
    return Time(day + hours(hs[i / (ms.size() * ss.size())]) + minutes(ms[(i / ss.size()) % ms.size()]) +
                seconds(ss[i % ss.size()]));
  };
  const sys_seconds f = floor<seconds>(*first);
  const sys_days day = floor<days>(f);
  const hh_mm_ss tod(f - day);
  auto index_of = [](const std::vector<int>& list, int v) {
    return static_cast<std::uint64_t>(std::find(list.begin(), list.end(), v) - list.begin());
  };
  // The inverse of at: the position of the first match within its day. The lookups always succeed
  // because Next took its fields from the same sets.
  const std::uint64_t i0 = (index_of(hs, static_cast<int>(tod.hours().count())) * ms.size() +
                            index_of(ms, static_cast<int>(tod.minutes().count()))) *
                               ss.size() +
                           index_of(ss, static_cast<int>(tod.seconds().count()));
  // n - 1 occurrences after the first: the rest of its day, then whole matching days.
  std::uint64_t left = n - 1;
  // With those four times a day, a first match at 09:30 has i0 = 1. For n = 5, left is 4 and the
  // day has only 3 entries from i0 on, so 1 is carried over and the answer is index 1 of the next
  // matching day, 09:30.
  if (left < per_day - i0) return at(day, i0 + left);
  left -= per_day - i0;
  const sys_days last = sys_days(year(kLastYear) / December / 31);
  // Each matching day uses up per_day occurrences, and other days use none. The result is empty
  // once the days up to the end of kLastYear are exhausted.
  for (sys_days d = day + days(1); d <= last; d += days(1)) {
    const year_month_day ymd(d);
    if (!years_.test(static_cast<std::size_t>(static_cast<int>(ymd.year()) - kFirstYear))) continue;
    if (!months_.test(static_cast<unsigned>(ymd.month())) || !day_matches(ymd)) continue;
    if (left < per_day) return at(d, left);
    left -= per_day;
  }
  return std::nullopt;
}

}  // namespace manager::pkg::scheduler::triggers
