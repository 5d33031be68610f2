#pragma once
// The triggers of stored jobs: when a job falls due next.
//
//   auto t = triggers::NewCronWithStepTrigger("0 9 * * *", -180, 2, std::nullopt);   // parse errors as they are
//   std::optional<triggers::Time> next = (*t)->GetNextFireTime(now);              // none: no further time
//
// A cron trigger evaluates its expression in the job's own zone: tz_offset_minutes follows the convention
// UTC = local time + offset (three hours east of UTC is -180). It fires on every step-th occurrence after
// its last fire time, and on the first occurrence when it has none.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "manager/backend/pkg/scheduler/triggers/cron.hpp"

namespace manager::pkg::scheduler::triggers {

class ScheduleTrigger {
 public:
  virtual ~ScheduleTrigger() = default;
  virtual std::optional<Time> GetNextFireTime(Time t) = 0;
  virtual bool Repeatable() const = 0;
};

class CronWithStep final : public ScheduleTrigger {
 public:
  CronWithStep(CronExpression expression, int tz_offset_minutes, int step, std::optional<Time> last_fire_time)
      : expression_(std::move(expression)),
        tz_offset_(std::chrono::minutes(tz_offset_minutes)),
        step_(step),
        last_fire_time_(last_fire_time) {}
  std::optional<Time> GetNextFireTime(Time t) override;
  bool Repeatable() const override { return true; }
  const std::optional<Time>& last_fire_time() const { return last_fire_time_; }

 private:
  CronExpression expression_;
  std::chrono::minutes tz_offset_;
  int step_;
  std::optional<Time> last_fire_time_;
};

class IntervalTrigger final : public ScheduleTrigger {
 public:
  explicit IntervalTrigger(std::chrono::nanoseconds interval) : interval_(interval) {}
  std::optional<Time> GetNextFireTime(Time t) override { return t + interval_; }
  bool Repeatable() const override { return true; }

 private:
  std::chrono::nanoseconds interval_;
};

class TimeTrigger final : public ScheduleTrigger {
 public:
  explicit TimeTrigger(Time utc_fire_time) : at_(utc_fire_time) {}
  std::optional<Time> GetNextFireTime(Time t) override {
    if (at_ > t) return at_;
    return std::nullopt;
  }
  bool Repeatable() const override { return false; }

 private:
  Time at_;
};

Result<std::unique_ptr<ScheduleTrigger>> NewCronWithStepTrigger(std::string_view expression, int tz_offset_minutes,
                                                                int step, std::optional<Time> last_fire_time);

}  // namespace manager::pkg::scheduler::triggers
