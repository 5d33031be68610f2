/*
 * Writes UTC times as RFC 3339 or SQL text and reads the digit groups that time parsing is built
 * from. Both writers share write_time and differ only in separator and zone; the format functions
 * wrap them with a stack buffer of kTimeTextRoom characters. The writers add no terminating zero,
 * so the returned length has to be used.
 */
#include "common/backend/tools/db/time_text.hpp"

#include <fmt/format.h>

namespace tools::db {

namespace {

// Date, separator, time of day, fraction without its trailing zeros, zone. A year outside 0 to 9999 and a
// fraction outside a second go through the general formatter, at their usual widths.
size_t write_time(char* out, std::chrono::sys_seconds s, int64_t nanos, char separator, std::string_view zone) {
  using namespace std::chrono;
  // floor rounds down also before 1970, which keeps the time of day non-negative: s = -1 gives
  // 1969-12-31 and 23:59:59.
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{s - day};
  const int year = static_cast<int>(ymd.year());
  size_t n = 0;
  auto put = [&](unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      out[n + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    n += static_cast<size_t>(digits);
  };
  if (year >= 0 && year <= 9999) put(static_cast<unsigned>(year), 4);
  else n = fmt::format_to_n(out, kTimeTextRoom, "{:04}", year).size;
  out[n++] = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  out[n++] = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  out[n++] = separator;
  put(static_cast<unsigned>(hms.hours().count()), 2);
  out[n++] = ':';
  put(static_cast<unsigned>(hms.minutes().count()), 2);
  out[n++] = ':';
  put(static_cast<unsigned>(hms.seconds().count()), 2);
  if (nanos != 0) {
    // Nine digits are written and the zeros at the end cut: 120000000 becomes .120000000, then
    // .12. As nanos is not 0, a non-zero digit stops the cut.
    out[n++] = '.';
    if (nanos > 0 && nanos < 1'000'000'000) put(static_cast<unsigned>(nanos), 9);
    else n += fmt::format_to_n(out + n, kTimeTextRoom - n, "{:09}", nanos).size;
    while (out[n - 1] == '0') --n;
  }
  for (char c : zone) out[n++] = c;
  return n;
}

}  // namespace

size_t write_rfc3339_utc(char* out, std::chrono::sys_seconds s, int64_t nanos) {
  return write_time(out, s, nanos, 'T', "Z");
}
size_t write_sql_utc(char* out, std::chrono::sys_seconds s, int64_t nanos) {
  return write_time(out, s, nanos, ' ', "+00:00");
}

std::string format_rfc3339_utc(std::chrono::sys_seconds s, int64_t nanos) {
  char out[kTimeTextRoom];
  return std::string(out, write_rfc3339_utc(out, s, nanos));
}

std::string format_sql_utc(std::chrono::sys_seconds s, int64_t nanos) {
  char out[kTimeTextRoom];
  return std::string(out, write_sql_utc(out, s, nanos));
}

// Takes plain digits only, with no sign or blank. After a false return out may hold part of the
// number.
bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool read_fraction(std::string_view s, size_t& p, int64_t& ns) {
  ns = 0;
  size_t n = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    // Later digits are passed over but not added, so p still ends behind the whole fraction.
    if (n < 9) ns = ns * 10 + (s[p] - '0');
    ++n;
    ++p;
  }
  if (n == 0) return false;
  // Scales short fractions to nanoseconds: a single 5 becomes 500000000.
  for (size_t k = n; k < 9; ++k) ns *= 10;
  return true;
}

}  // namespace tools::db
