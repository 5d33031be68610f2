#include "manager/backend/pkg/scheduler/triggers/triggers.hpp"

namespace manager::pkg::scheduler::triggers {

std::optional<Time> CronWithStep::GetNextFireTime(Time t) {
  if (step_ < 1) return std::nullopt;
  std::optional<Time> n = expression_.Next(t - tz_offset_);
  if (!n) return std::nullopt;
  Time candidate = *n + tz_offset_;
  if (!last_fire_time_ || candidate == *last_fire_time_) {
    last_fire_time_ = candidate;
    return candidate;
  }
  // The step-th occurrence after t, counted rather than walked (a large step on a per-second expression
  // would otherwise take minutes).
  n = expression_.Nth(t - tz_offset_, static_cast<std::uint64_t>(step_));
  if (!n) return std::nullopt;
  return *n + tz_offset_;
}

Result<std::unique_ptr<ScheduleTrigger>> NewCronWithStepTrigger(std::string_view expression, int tz_offset_minutes,
                                                                int step, std::optional<Time> last_fire_time) {
  auto e = CronExpression::Parse(expression);
  if (!e) return std::unexpected(e.error());
  return std::make_unique<CronWithStep>(std::move(*e), tz_offset_minutes, step, last_fire_time);
}

}  // namespace manager::pkg::scheduler::triggers
