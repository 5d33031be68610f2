#pragma once
// The persistent job scheduler: jobs live in storage (scheduled_job_attributes); the ones due within the
// next hour are held in memory, each with one timer on the timer service, and a fired job's fresh record
// goes to the event emitter. Whoever runs the job reports back with FinalizeJob.
//
//   scheduler::Scheduler s(storage, emitter, timers, clock, {.info = log.info_sink(), ...});
//   auto id = s.AddJob(tx_ctx, record);        // stored in the caller's transaction, started after its commit
//   s.RemoveJob(tx_ctx, id);                   // deleted there; the pending wait ends after the commit
//   s.FinalizeJob(id, run_error);              // the run is recorded, the job rescheduled and, when due
//                                              // within the window, started again
//
// Rules
// - The scheduler's lock guards only its memory (the acquired jobs); it is never held across a database
//   round trip, so a caller's open transaction can never wait for it while it waits for that transaction.
// - AddJob and RemoveJob write through the caller's context (its transaction, when it carries one) and
//   change memory only once that transaction has committed (::db_connector::tx::AfterCommit; at once without one). A
//   rollback leaves storage and memory as they were.
// - A job is started (acquired) by a refresh and stays acquired until FinalizeJob or RemoveJob; refreshes
//   leave acquired jobs alone, so a job never starts twice before its run is finalized.
// - A job whose row cannot be read when its timer fires is released, so the next refresh retries it.
// - Everything the scheduler does by itself (refreshes, state writes, firing) runs with its own life
//   context, outside any transaction, and only logs its failures.
// - Refresh: at construction, then every three quarters of the fetch interval (45 minutes by default),
//   restarted by AddJob (after its own refresh); each fetches the jobs due within the fetch interval (overdue ones
//   included). A missed fire time beyond the grace time is skipped: it becomes the last fire time,
//   last_error is cleared, it is not counted.
// - The destructor (or Shutdown) ends the refresher, cancels every timer and waits for the firing tasks.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "manager/backend/pkg/scheduler/emitter.hpp"
#include "manager/backend/pkg/scheduler/storage.hpp"
#include "manager/backend/pkg/scheduler/triggers/triggers.hpp"

namespace manager::pkg::scheduler {

// Where the scheduler's lines go (an empty sink drops them).
struct Logs {
  std::function<void(const std::string&)> trace, info, warn, error;
};

struct Options {
  // How far ahead a refresh looks; the periodic refresh comes every three quarters of it.
  std::chrono::nanoseconds fetch_interval = std::chrono::hours(1);
  // Threads that fire jobs (state writes, the fresh read, the hand-over to the emitter).
  std::size_t fire_threads = 4;
  // Start the refresher in the constructor; false leaves it to Start() (a process that builds its parts
  // before its schema is migrated).
  bool start_refresher = true;
};

// The limit of steps fixNextFireTime takes past overdue fire times.
inline constexpr int kFixNextFireTimeLimit = 10'000;

class Scheduler {
 public:
  // Starts the refresher unless told not to (its first refresh runs at once, on the refresher's thread).
  Scheduler(std::shared_ptr<JobStorageRepo> storage, std::shared_ptr<EventEmitter> emitter,
            ::tools::platform::TimerService& timers, std::shared_ptr<::tools::platform::Clock> clock, Logs logs,
            Options options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Stores a new job (trigger fields, Enabled, FromTime, SavedTimezoneOffsetMinutes and MisfireGraceTime
  // filled; no id, no next fire time) and answers its id. Errors: the trigger's (a cron parse error,
  // ErrUnknownJobTrigger, ErrJobHasNoNextFireTime), ErrJobAlreadyRegistered, storage failures.
  Result<uint64_t> AddJob(const Ctx& ctx, ScheduledJobAttributes record);
  // Deletes the job; after the commit a pending wait ends without firing. An unknown job is no error.
  Status RemoveJob(const Ctx& ctx, uint64_t id);
  // Sends a stop event for an acquired job (nothing for another one).
  Status StopJob(uint64_t id);
  // Records the run of an acquired job (its error, or none), reschedules it and starts it again when its
  // next time lies within the fetch interval; an id that is not acquired does nothing.
  Status FinalizeJob(uint64_t id, std::optional<Error> run_error);
  // When the stored job fires next, touching neither storage nor memory; has is false when never.
  struct NextFireTime {
    std::optional<Time> at;
    bool has = false;
  };
  Result<NextFireTime> GetNextFireTime(const ScheduledJobAttributes& record) const;

  // Starts the refresher when the constructor did not; idempotent, and nothing after Shutdown.
  void Start();
  // One refresh now (what the refresher does periodically).
  Status Refresh();
  // Ends the refresher and the timers and waits for the firing tasks; idempotent.
  void Shutdown();

  // Jobs acquired (started and not yet finalized or removed).
  std::size_t acquired_count() const;
  bool is_acquired(uint64_t id) const;

 private:
  struct Job;
  Result<std::shared_ptr<Job>> newJobFromAttributes(const ScheduledJobAttributes& record) const;
  Result<std::unique_ptr<triggers::ScheduleTrigger>> makeTrigger(const ScheduledJobAttributes& record) const;
  bool expired(const Job& job) const;
  void fixNextFireTime(Job& job) const;
  void reschedule(Job& job, const std::optional<Error>& run_error, bool count_run, ScheduledJobAttributes record);
  void setExpired(uint64_t id);
  Status refreshJobsFromStorage();
  void start(const std::shared_ptr<Job>& job);
  void fire(const std::shared_ptr<Job>& job);
  void release(const std::shared_ptr<Job>& job);
  void restart_refresh_timer();
  void refresher(std::stop_token st);
  Time now() const;
  void log(const std::function<void(const std::string&)>& sink, const std::string& line) const;

  std::shared_ptr<JobStorageRepo> storage_;
  std::shared_ptr<EventEmitter> emitter_;
  ::tools::platform::TimerService& timers_;
  std::shared_ptr<::tools::platform::Clock> clock_;
  Logs logs_;
  Options opt_;
  // The life context: ended only by Shutdown.
  Ctx life_;
  std::function<void()> end_life_;
  std::stop_source stop_;

  mutable std::mutex mu_;  // guards acquired_; never held across a database round trip
  std::unordered_map<uint64_t, std::shared_ptr<Job>> acquired_;

  std::mutex refresh_mu_;  // one refresh at a time (they run outside mu_)

  std::mutex timer_mu_;  // the refresher's period restarts
  std::condition_variable_any timer_cv_;
  std::chrono::steady_clock::time_point next_refresh_;

  // The timer callbacks reach the scheduler through this, cleared by Shutdown (a callback may still be
  // running when its timer is cancelled).
  struct Gate {
    std::mutex m;
    Scheduler* s = nullptr;
  };
  std::shared_ptr<Gate> gate_;
  void cancel(Job& job);

  std::once_flag start_once_, shutdown_once_;
  std::unique_ptr<::tools::platform::Executor> fire_pool_;
  std::jthread refresher_;
};

}  // namespace manager::pkg::scheduler
