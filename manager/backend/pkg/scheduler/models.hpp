#pragma once
// The stored job of the scheduler, the update after a run, and the scheduler's error values.
//
// Instants are UTC; an unset one is std::nullopt in memory and the zero instant (year 1) in storage.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/pkg/scheduler/triggers/cron.hpp"

namespace manager::pkg::scheduler {

using ::tools::platform::Error;
using ::tools::platform::Result;
using ::tools::platform::Status;
using triggers::Time;

// One row of scheduled_job_attributes.
struct ScheduledJobAttributes {
  uint64_t Id = 0;
  std::optional<Time> CreateDate;
  std::optional<Time> UpdateDate;
  bool Enabled = true;
  std::string SchedulerTrigger;  // "cron", "interval" or "time"
  std::string CronTriggerCronExpressionWithTzOffset;
  int CronTriggerStep = 1;
  std::optional<Time> TimeTriggerTimestampUTC;
  int64_t IntervalTriggerNS = 0;
  std::string LastError;
  std::optional<Time> LastFireTimeUTC;
  std::optional<Time> NextFireTimeUTC;
  bool HasNextFireTime = false;
  std::optional<Time> FromTime;
  std::optional<Time> UntilTime;
  // UTC = local time + offset (three hours east of UTC is -180).
  int SavedTimezoneOffsetMinutes = 0;
  std::string State;
  int64_t MisfireGraceTime = 0;  // nanoseconds
  int64_t NumberOfExecutions = 0;
};

// The states written for observation (no decision reads them).
namespace JobState {
inline constexpr const char* Prepared = "prepared";
inline constexpr const char* AwaitingExecution = "awaiting_execution";
inline constexpr const char* Running = "running";
inline constexpr const char* Registered = "registered";
}  // namespace JobState

// The storage update after a run or a skip.
struct UpdateParams {
  std::optional<Error> Err;  // none after a skip or a run without error
  std::optional<Time> NextFireTime;
  bool HasNextFireTime = false;
  bool IncreaseExecutionCounter = false;
};

// The error values callers tell apart: err.is<ErrJobHasNoNextFireTime>() ...
struct ErrJobHasNoNextFireTime : ::tools::platform::ErrorPayload {
  std::string text() const override { return "job has no next fire time"; }
};
struct ErrJobAlreadyRegistered : ::tools::platform::ErrorPayload {
  std::string text() const override { return "job with same ID already registered"; }
};
struct ErrJobNotFoundInDatabase : ::tools::platform::ErrorPayload {
  std::string text() const override { return "job with current ID not found in database"; }
};
struct ErrUnknownJobTrigger : ::tools::platform::ErrorPayload {
  std::string text() const override { return "unknown job trigger"; }
};

}  // namespace manager::pkg::scheduler
