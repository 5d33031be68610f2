/*
 * Decides from a number format whether its numbers are dates, and turns such numbers into instants
 * or text. DateKindOfFormat looks at the format alone and gives the kind that SerialText takes.
 * SerialText gets its instant from SerialToInstant, so both share one range check and one
 * rounding. The functions keep no state between calls.
 */
#include "manager/plugins/xls-source/dates.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace xls_source {

DateKind DateKindOfFormat(int id, std::string_view code) {
  if (id >= 14 && id <= 17) return DateKind::date;
  if ((id >= 18 && id <= 22) || (id >= 45 && id <= 47)) return DateKind::date_time;
  if (id < 164 && code.empty()) return DateKind::none;
  bool date = false, time = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {  // an escaped, padded or repeated character
      ++i;
      continue;
    }
    if (c == '[') {
      auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view in = code.substr(i + 1, close - i - 1);
      // Elapsed hours, minutes or seconds are time tokens; colours, locales and conditions are not.
      if (!in.empty() &&
          (in[0] == 'h' || in[0] == 'H' || in[0] == 'm' || in[0] == 'M' || in[0] == 's' || in[0] == 'S') &&
          in.find_first_not_of("hHmMsS") == std::string_view::npos)
        time = true;
      i = close;
      continue;
    }
    if (c == ';') break;  // the first section decides
    // An m sets neither flag, as it can be month or minute: in "mm:ss" the s decides, in "yyyy-mm"
    // the y.
    switch (c) {
      case 'y':
      case 'Y':
      case 'd':
      case 'D': date = true; break;
      case 'h':
      case 'H':
      case 's':
      case 'S': time = true; break;
      default: break;
    }
  }
  // Time wins when both were seen: "dd/mm/yyyy hh:mm" sets both flags and must keep its time of
  // day.
  if (time) return DateKind::date_time;
  if (date) return DateKind::date;
  return DateKind::none;
}

std::optional<service::TimeInstant> SerialToInstant(double serial, bool date1904) {
  // Past 9999-12-31 no spreadsheet date exists.
  if (!(serial >= 0) || serial > 2958466.0) return std::nullopt;
  double days = std::floor(serial);
  int64_t ms = std::llround((serial - days) * 86'400'000.0);
  int64_t whole = static_cast<int64_t>(days);
  // Rounding can fill the day: 60.9999999999 gives 86,400,000 ms and becomes day 61 at midnight.
  // The carry must come before the epoch is chosen, or day 61 would be counted from the epoch for
  // lower serials and land a day late.
  if (ms >= 86'400'000) {
    ++whole;
    ms -= 86'400'000;
  }
  // Days from 1970-01-01 to the serial's day 0: 1899-12-30 in the 1900 system (so that serial 61 is 1 March
  // 1900), one day later below 61, where the phantom 29 February has not been counted yet; 1904-01-01 in
  // the other.
  int64_t epoch = date1904 ? -24107 : -25569;
  if (!date1904 && whole < 61) epoch += 1;
  service::TimeInstant t;
  // Serial 25569.5 in the 1900 system gives day 0 and 43,200,000 ms, so 43200 seconds: 1970-01-01
  // 12:00.
  t.seconds = (epoch + whole) * 86400 + ms / 1000;
  t.nanos = static_cast<uint32_t>(ms % 1000) * 1'000'000u;
  t.zone = "UTC";
  return t;
}

std::optional<std::string> SerialText(double serial, bool date1904, DateKind kind) {
  auto t = SerialToInstant(serial, date1904);
  if (!t) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds s{seconds{t->seconds}};
  // A cast would round towards zero and put times before 1970 on the following day, with a
  // negative time of day.
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  if (kind == DateKind::date)
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

cache_connector::common::ColumnType BaseTypeOfDetected(std::string_view type) {
  using cache_connector::common::ColumnType;
  if (type == "int64" || type == "float64") return ColumnType::Number;
  if (type == "time.time") return ColumnType::DateTime;
  return ColumnType::Text;
}

}  // namespace xls_source
