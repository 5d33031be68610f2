/*
 * Recognises dates and times in text and tells which kind of value a text holds. Compact strings
 * are expanded once into lists of layouts; match() walks one layout over the text and fills
 * Fields, and to_local() turns a full match into an instant. Parse() normalises the text and tries
 * the numeric layouts, then lower-cases it and swaps a Russian month name for the English one
 * before trying the layouts with month names. DetectType() asks for an integer, then a float, then
 * a date, and falls back to "string".
 */
#include "common/backend/service/parse-date/parse_date.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "common/backend/tools/platform/ascii.hpp"
#include <vector>

namespace service::parse_date {

namespace {

// Layout items.
enum class Tok { Day2, Month2, Year4, Year2, Hour, Min2, Sec2, MonthName, Blank, Lit };
struct Item {
  Tok tok;
  char lit = 0;
};
using Layout = std::vector<Item>;

struct Fields {
  // Month and day start at 0, which days_ok() refuses, so a layout that leaves either out cannot
  // match. The time fields may stay 0: a date alone means midnight.
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  uint32_t nanos = 0;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Takes exactly n digits. On failure neither s nor *out changes; callers ask for at most 4 digits,
// so v cannot overflow.
bool take_digits(std::string_view& s, int n, int* out) {
  if (static_cast<int>(s.size()) < n) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!digit(s[static_cast<std::size_t>(i)])) return false;
    v = v * 10 + (s[static_cast<std::size_t>(i)] - '0');
  }
  s.remove_prefix(static_cast<std::size_t>(n));
  *out = v;
  return true;
}

using ::tools::platform::ascii_lower;

const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

bool days_ok(int y, int m, int d) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) max = 29;
  return d <= max;
}

// Works on its own copy of the view, item by item, with no backtracking. *f may be partly filled
// when the result is false.
bool match(const Layout& layout, std::string_view s, Fields* f) {
  for (const Item& it : layout) {
    switch (it.tok) {
      case Tok::Lit:
        if (s.empty() || s[0] != it.lit) return false;
        s.remove_prefix(1);
        break;
      case Tok::Blank:
        if (s.empty() || s[0] != ' ') return false;
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        break;
      case Tok::Day2:
        if (!take_digits(s, 2, &f->day)) return false;
        break;
      case Tok::Month2:
        if (!take_digits(s, 2, &f->month) || f->month < 1 || f->month > 12) return false;
        break;
      case Tok::Year4:
        if (!take_digits(s, 4, &f->year)) return false;
        break;
      case Tok::Year2: {
        int yy;
        if (!take_digits(s, 2, &yy)) return false;
        // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
        f->year = yy >= 69 ? 1900 + yy : 2000 + yy;
        break;
      }
      case Tok::Hour: {
        // Two digits are taken whenever two are there, so "7:05" gives 7, while "24" is refused
        // and not retried as 2.
        int n = (s.size() >= 2 && digit(s[0]) && digit(s[1])) ? 2 : 1;
        if (!take_digits(s, n, &f->hour) || f->hour > 23) return false;
        break;
      }
      case Tok::Min2:
        if (!take_digits(s, 2, &f->min) || f->min > 59) return false;
        break;
      case Tok::Sec2:
        if (!take_digits(s, 2, &f->sec) || f->sec > 59) return false;
        // An optional fraction: "." or "," and at least one digit.
        if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && digit(s[1])) {
          s.remove_prefix(1);
          uint32_t ns = 0;
          int n = 0;
          while (!s.empty() && digit(s[0])) {
            // Digits past the ninth are consumed but not counted, which truncates the fraction and
            // keeps ns below 10^9.
            if (n < 9) {
              ns = ns * 10 + static_cast<uint32_t>(s[0] - '0');
              ++n;
            }
            s.remove_prefix(1);
          }
          // Scales to nanoseconds: ".25" leaves ns = 25 and n = 2, and seven more zeros make
          // 250000000.
          for (; n < 9; ++n) ns *= 10;
          f->nanos = ns;
        }
        break;
      case Tok::MonthName: {
        bool found = false;
        for (int m = 0; m < 12 && !found; ++m) {
          std::string_view name = kMonths[m];
          if (s.size() < name.size()) continue;
          bool eq = true;
          for (std::size_t i = 0; i < name.size() && eq; ++i) eq = ascii_lower(s[i]) == ascii_lower(name[i]);
          if (eq) {
            f->month = m + 1;
            s.remove_prefix(name.size());
            found = true;
          }
        }
        if (!found) return false;
        break;
      }
    }
  }
  // Left-over text means no match, so a date followed by a time falls through the date-only
  // layouts to a longer one. The day is checked here because the year may come after it:
  // 29.02.2023 fails, 29.02.2024 passes.
  return s.empty() && days_ok(f->year, f->month, f->day);
}

// Parses a compact description: D=DD M=MM Y=YYYY y=YY h m=mm s=ss N=Month '_'=blank, other = literal.
Layout L(std::string_view d) {
  Layout l;
  for (char c : d) {
    switch (c) {
      case 'D': l.push_back({Tok::Day2}); break;
      case 'M': l.push_back({Tok::Month2}); break;
      case 'Y': l.push_back({Tok::Year4}); break;
      case 'y': l.push_back({Tok::Year2}); break;
      case 'h': l.push_back({Tok::Hour}); break;
      case 'm': l.push_back({Tok::Min2}); break;
      case 's': l.push_back({Tok::Sec2}); break;
      case 'N': l.push_back({Tok::MonthName}); break;
      case '_': l.push_back({Tok::Blank}); break;
      default: l.push_back({Tok::Lit, c}); break;
    }
  }
  return l;
}

std::vector<Layout> with_times(std::initializer_list<const char*> dates) {
  std::vector<Layout> out;
  for (const char* d : dates) {
    std::string base = d;
    // Each date is tried alone, with the hour, with minutes and with seconds: "D.M.Y" also yields
    // "D.M.Y_h:m". The letters that L() interprets cannot serve as literals.
    for (const char* t : {"", "_h", "_h:m", "_h:m:s"}) out.push_back(L(base + t));
  }
  return out;
}

const std::vector<Layout>& numeric_layouts() {
  static const std::vector<Layout> v =
      with_times({"D.M.Y", "D.M.y", "D-M-Y", "D-M-y", "D/M/Y", "D/M/y", "Y.M.D", "Y-M-D", "Y/M/D"});
  return v;
}

const std::vector<Layout>& month_layouts() {
  static const std::vector<Layout> v = with_times({"D_N_Y", "D_N_y", "Y_N_D"});
  return v;
}

struct Word {
  const char* word;
  const char* english;
};
// A form that is the start of another may stand first: in "05 марта 2024" the entry "март" leaves
// a stray letter after "March", which matches no layout, and the later entry "марта" succeeds. The
// words must be lower case, as try_words() searches lower-cased text.
const Word kTable1[] = {
    {"январь", "January"},   {"января", "January"},     {"февраль", "February"},
    {"февраля", "February"}, {"март", "March"},         {"марта", "March"},
    {"апрель", "April"},     {"апреля", "April"},       {"май", "May"},
    {"мая", "May"},          {"июнь", "June"},          {"июня", "June"},
    {"июль", "July"},        {"июля", "July"},          {"август", "August"},
    {"августа", "August"},   {"сентябрь", "September"}, {"сентября", "September"},
    {"октябрь", "October"},  {"октября", "October"},    {"ноябрь", "November"},
    {"ноября", "November"},  {"декабрь", "December"},   {"декабря", "December"},
};
const Word kTable2[] = {
    {"янв", "January"},    {"февр", "February"}, {"апр", "April"},     {"авг", "August"},
    {"сент", "September"}, {"окт", "October"},   {"нояб", "November"}, {"дек", "December"},
};

// Lower case for ASCII and Cyrillic (the letters the tables hold); other bytes stay.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
      continue;
    }
    if (i + 1 < s.size()) {
      unsigned char c2 = static_cast<unsigned char>(s[i + 1]);
      // Decodes a two-byte UTF-8 pair, used only if the test below confirms it is one. "Я" is
      // U+042F, becomes U+044F and is written back as d1 8f, again two bytes.
      unsigned cp = ((c & 0x1fu) << 6) | (c2 & 0x3fu);
      if ((c & 0xe0) == 0xc0 && (c2 & 0xc0) == 0x80) {
        if (cp >= 0x410 && cp <= 0x42f) cp += 0x20;       // А-Я
        else if (cp >= 0x400 && cp <= 0x40f) cp += 0x50;  // Ѐ-Џ (Ё among them)
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<TimeInstant> to_local(const Fields& f) {
  // The zero instant (year 1, January 1, 00:00 UTC) never counts as a match.
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.min;
  tm.tm_sec = f.sec;
  // Lets the C library decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  errno = 0;
  std::time_t t = std::mktime(&tm);
  // -1 is also the genuine instant one second before 1970 in UTC, so errno has to tell a failure
  // from it.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  constexpr int64_t kZeroInstant = -62135596800;  // 0001-01-01T00:00:00Z
  if (static_cast<int64_t>(t) == kZeroInstant && f.nanos == 0) return std::nullopt;
  // mktime() has filled in tm_gmtoff by now, with the offset that holds at that date and not
  // today's.
  return TimeInstant{static_cast<int64_t>(t), f.nanos, static_cast<int32_t>(tm.tm_gmtoff), "Local"};
}

std::optional<TimeInstant> try_layouts(const std::vector<Layout>& layouts, std::string_view s) {
  for (const Layout& l : layouts) {
    // Fresh for each layout, so fields left by a failed match do not leak into the next.
    Fields f;
    if (match(l, s, &f)) {
      if (auto t = to_local(f)) return t;
    }
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<TimeInstant> try_words(const Word (&table)[N], const std::string& lower) {
  for (const Word& w : table) {
    // Finds the word anywhere and replaces its first occurrence; a wrong hit is sorted out by the
    // layouts, which must fit the whole text.
    auto pos = lower.find(w.word);
    if (pos == std::string::npos) continue;
    std::string replaced = lower;
    replaced.replace(pos, std::char_traits<char>::length(w.word), w.english);
    if (auto t = try_layouts(month_layouts(), replaced)) return t;
  }
  return std::nullopt;
}

bool is_int64(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (std::size_t j = i; j < s.size(); ++j)
    if (!digit(s[j])) return false;
  // The digits are already checked, so strtoll() only decides the range: 9223372036854775808 sets
  // ERANGE and is then taken as float64 by DetectType(). The copy supplies the terminating zero
  // that a string_view need not have.
  std::string t(s);
  errno = 0;
  char* end = nullptr;
  (void)std::strtoll(t.c_str(), &end, 10);
  return errno == 0 && end == t.c_str() + t.size();
}

bool ieq(std::string_view a, std::string_view b) { return ::tools::platform::iequals_ascii(a, b); }

bool hexdigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The syntax of a floating-point text (decimal, or hexadecimal with a "p" exponent); specials apart.
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  auto is_d = [hex](char c) { return hex ? hexdigit(c) : digit(c); };
  std::size_t mant = 0;
  while (i < s.size() && is_d(s[i])) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_d(s[i])) ++i, ++mant;
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." does not.
  if (mant == 0) return false;
  if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its exponent
  }
  return i == s.size();
}

bool is_float64(std::string_view s) {
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  if (ieq(s, "nan")) return true;
  if (ieq(u, "inf") || ieq(u, "infinity")) return true;
  if (!float_syntax(s)) return false;
  std::string t(s);
  errno = 0;
  double d = std::strtod(t.c_str(), nullptr);
  // Overflow is refused; underflow to zero or a subnormal is a number.
  if (errno == ERANGE &&
      (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()))
    return false;
  return true;
}

}  // namespace

tools::platform::Result<TimeInstant> Parse(std::string_view text) {
  std::string fixed;
  fixed.reserve(text.size());
  for (char c : text) {
    // Turns "2024-01-02T03:04:05Z" into "2024-01-02 03:04:05", the shape the layouts know.
    if (c == 'T') fixed.push_back(' ');
    else if (c != 'Z') fixed.push_back(c);
  }
  if (auto t = try_layouts(numeric_layouts(), fixed)) return *t;
  std::string lower = to_lower(fixed);
  if (auto t = try_words(kTable1, lower)) return *t;
  if (auto t = try_words(kTable2, lower)) return *t;
  return tools::platform::fail(kNotDateTime);
}

std::string DetectType(std::string_view text) {
  // Integers come first because each of them is also a valid float. "01.02.24" fails both number
  // tests at its second point and so reaches Parse().
  if (is_int64(text)) return "int64";
  if (is_float64(text)) return "float64";
  if (Parse(text)) return "time.time";
  return "string";
}

}  // namespace service::parse_date
