#pragma once
// Cron expressions (syntax in docs/cron.md).
//
//   auto e = triggers::CronExpression::Parse("0 9 * * MON-FRI");   // error: "missing field(s)", ...
//   std::optional<triggers::Time> n = e->Next(t);                 // first occurrence strictly after t
//
// Fields: five (minute hour day-of-month month day-of-week), six (a year added at the end) or seven
// (seconds in front as well); beyond seven only the first seven count. Times are UTC; occurrences fall
// on whole seconds and no later than the end of 2099.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace manager::pkg::scheduler::triggers {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using ::tools::platform::Result;

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2099;

class CronExpression {
 public:
  static Result<CronExpression> Parse(std::string_view text);

  // The first occurrence strictly after t, or none before the end of kLastYear.
  std::optional<Time> Next(Time t) const;
  // The n-th occurrence strictly after t (n >= 1; Nth(t, 1) is Next(t)), or none before the end of kLastYear.
  // Counted, not walked: every matching day holds the same occurrences, so the days are skipped whole (at
  // most the days up to kLastYear are looked at, whatever n is).
  std::optional<Time> Nth(Time t, std::uint64_t n) const;

 private:
  bool day_matches(std::chrono::year_month_day ymd) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 Sunday .. 6 Saturday
  std::bitset<kLastYear - kFirstYear + 1> years_;
  bool days_any_ = true;      // day of month given as "*" or "?"
  bool weekdays_any_ = true;  // day of week given as "*" or "?"
};

}  // namespace manager::pkg::scheduler::triggers
