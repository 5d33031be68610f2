#include "common/backend/tools/db/time_text.hpp"

#include <fmt/format.h>

namespace tools::db {

std::string format_rfc3339_utc(std::chrono::sys_seconds s, int64_t nanos) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(s);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{s - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string format_sql_utc(std::chrono::sys_seconds s, int64_t nanos) {
  std::string out = format_rfc3339_utc(s, nanos);
  out[out.find('T')] = ' ';
  out.pop_back();
  out += "+00:00";
  return out;
}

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
    if (n < 9) ns = ns * 10 + (s[p] - '0');
    ++n;
    ++p;
  }
  if (n == 0) return false;
  for (size_t k = n; k < 9; ++k) ns *= 10;
  return true;
}

}  // namespace tools::db
