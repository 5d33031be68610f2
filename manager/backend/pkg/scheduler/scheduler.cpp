/*
 * Turns stored job records into timed executions. A refresh fetches the records due within the
 * window, builds a Job from each and passes it to start(), which enters it in acquired_ and arms a
 * timer; the timer callback queues fire() on the pool, and fire() hands a freshly read record to
 * the emitter. FinalizeJob closes the loop: it stores the next fire time and may start a successor
 * Job. The acquired_ map decides who owns an id, and refresh_mu_ keeps a refresh and the swap to a
 * successor apart. Fire times come from the injected clock, while waits are measured on
 * steady_clock.
 */
#include "manager/backend/pkg/scheduler/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace manager::pkg::scheduler {

namespace pf = ::tools::platform;
namespace rdb = ::db_connector::tx;
using namespace std::chrono;

// The in-memory side of one run. The fields next, has and trigger have no lock: they are settled
// before start() shares the job, and afterwards changed only by the FinalizeJob call that wins the
// finalizing flag.
struct Scheduler::Job {
  uint64_t id = 0;
  bool enabled = true;
  std::optional<Time> next;
  bool has = false;
  nanoseconds grace{0};
  std::unique_ptr<triggers::ScheduleTrigger> trigger;

  std::mutex m;  // cancelled and timer
  // Set once and never cleared, so a cancelled Job cannot be started again; FinalizeJob builds a
  // new one instead.
  bool cancelled = false;
  std::optional<pf::TimerService::Id> timer;
  std::atomic<bool> finalizing{false};
};

namespace {

// Used for log lines; a missing time is printed as the zero timestamp.
std::string time_text(const std::optional<Time>& t) {
  return t ? ::tools::db::format_rfc3339_utc(*t) : std::string("0001-01-01T00:00:00Z");
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<JobStorageRepo> storage, std::shared_ptr<EventEmitter> emitter,
                     pf::TimerService& timers, std::shared_ptr<pf::Clock> clock, Logs logs, Options options)
    : storage_(::tools::di::NotNil(std::move(storage))),
      emitter_(::tools::di::NotNil(std::move(emitter))),
      timers_(timers),
      clock_(::tools::di::NotNil(std::move(clock))),
      logs_(std::move(logs)),
      opt_(options),
      gate_(std::make_shared<Gate>()) {
  auto [life, end] = Ctx().with_cancel();
  life_ = life;
  end_life_ = end;
  gate_->s = this;
  // A full queue makes try_submit fail instead of blocking the timer callback, which then releases
  // the job. The max() keeps at least one thread even when fire_threads is 0.
  fire_pool_ = std::make_unique<pf::Executor>(pf::Executor::Options{
      .name = "sched-fire",
      .threads = 1,
      .max_threads = std::max<std::size_t>(1, opt_.fire_threads),
      .queue_capacity = std::size_t{1} << 16,
      .overflow = pf::Executor::Overflow::reject,
  });
  // The period is shorter than the window so that windows overlap: with one hour, a refresh at
  // 12:00 covers times up to 13:00 and the next one comes at 12:45.
  next_refresh_ = steady_clock::now() + duration_cast<steady_clock::duration>(opt_.fetch_interval * 3 / 4);
  if (opt_.start_refresher) Start();
}

void Scheduler::Start() {
  std::call_once(start_once_, [this] {
    // Shutdown requests the stop under this same lock. Either the thread is stored here first and
    // Shutdown joins it, or the stop is seen below and no thread is started.
    std::lock_guard l(timer_mu_);
    if (stop_.stop_requested()) return;
    refresher_ = std::jthread([this](std::stop_token st) { refresher(st); });
  });
}

Scheduler::~Scheduler() { Shutdown(); }

void Scheduler::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      // Timer callbacks hold this mutex for as long as they use the pointer. Taking it waits for
      // one in progress, and later ones find null and return.
      std::lock_guard g(gate_->m);
      gate_->s = nullptr;
    }
    {
      std::lock_guard l(timer_mu_);
      stop_.request_stop();
      refresher_.request_stop();
      timer_cv_.notify_all();
    }
    // Ended before the join, because a refresh in progress checks life_ between records and breaks
    // off early.
    end_life_();
    if (refresher_.joinable()) refresher_.join();
    // Copied out so that cancel(), which calls the timer service, runs without mu_. The refresher
    // has been joined by now and can add nothing after the copy.
    std::vector<std::shared_ptr<Job>> jobs;
    {
      std::lock_guard l(mu_);
      for (auto& [id, j] : acquired_) jobs.push_back(j);
    }
    for (auto& j : jobs) cancel(*j);
    // Pool tasks hold a plain pointer to the scheduler, so the pool has to be stopped before the
    // object goes away.
    fire_pool_->stop(pf::Executor::StopMode::cancel);
  });
}

Time Scheduler::now() const { return time_point_cast<nanoseconds>(clock_->now()); }

void Scheduler::log(const std::function<void(const std::string&)>& sink, const std::string& line) const {
  if (sink) sink(line);
}

std::size_t Scheduler::acquired_count() const {
  std::lock_guard l(mu_);
  return acquired_.size();
}

bool Scheduler::is_acquired(uint64_t id) const {
  std::lock_guard l(mu_);
  return acquired_.contains(id);
}

Result<std::unique_ptr<triggers::ScheduleTrigger>> Scheduler::makeTrigger(const ScheduledJobAttributes& r) const {
  if (r.SchedulerTrigger == "cron") {
    // The cron trigger is built from the last fire time as well as the step, which is why
    // reschedule() updates that field before it builds the trigger again.
    return triggers::NewCronWithStepTrigger(r.CronTriggerCronExpressionWithTzOffset, r.SavedTimezoneOffsetMinutes,
                                            r.CronTriggerStep, r.LastFireTimeUTC);
  }
  if (r.SchedulerTrigger == "time") {
    // A missing timestamp becomes the default Time, the epoch.
    return std::unique_ptr<triggers::ScheduleTrigger>(
        std::make_unique<triggers::TimeTrigger>(r.TimeTriggerTimestampUTC.value_or(Time{})));
  }
  if (r.SchedulerTrigger == "interval") {
    return std::unique_ptr<triggers::ScheduleTrigger>(
        std::make_unique<triggers::IntervalTrigger>(nanoseconds(r.IntervalTriggerNS)));
  }
  return pf::fail_with(ErrUnknownJobTrigger{});
}

Result<std::shared_ptr<Scheduler::Job>> Scheduler::newJobFromAttributes(const ScheduledJobAttributes& r) const {
  auto job = std::make_shared<Job>();
  job->trigger = KV_TRY(makeTrigger(r));
  if (!r.NextFireTimeUTC) {
    // The base is now, or a later start time, or a still later last fire time. The nanosecond is
    // taken off because the trigger looks for a time after the base: for a start at 15:00 the base
    // is 14:59:59.999999999, so a daily 15:00 cron still fires on that day, while an hourly
    // interval gives 15:59:59.999999999.
    Time base = now();
    if (r.FromTime && *r.FromTime > base) base = *r.FromTime - nanoseconds(1);
    if (r.LastFireTimeUTC && *r.LastFireTimeUTC > base) base = *r.LastFireTimeUTC;
    std::optional<Time> n = job->trigger->GetNextFireTime(base);
    if (!n) return pf::fail_with(ErrJobHasNoNextFireTime{});
    job->next = n;
    job->has = true;
  } else {
    // A stored time is kept even when it has passed; callers check expired() and move it on
    // themselves.
    job->next = r.NextFireTimeUTC;
    job->has = r.HasNextFireTime;
  }
  job->id = r.Id;
  job->enabled = r.Enabled;
  job->grace = nanoseconds(r.MisfireGraceTime);
  return job;
}

// With a grace of one hour at 12:00, a time of 11:30 is still good (-30 min is not below -60 min)
// and 10:00 is expired. Being late by exactly the grace is not expired, and a job without a next
// time counts as expired.
bool Scheduler::expired(const Job& job) const { return !job.next || (*job.next - now()) < -job.grace; }

// Takes at least one step, then more while the result is expired. Steps start from the job's own
// time, not from now, which keeps the phase: every 30 minutes from 10:15 with no grace, at 12:00,
// goes 10:45, 11:15, 11:45, 12:15. With a long grace the first step may already do, so late runs
// are caught up one by one.
void Scheduler::fixNextFireTime(Job& job) const {
  auto step = [&] {
    job.next = job.trigger->GetNextFireTime(job.next.value_or(now()));
    job.has = job.next.has_value();
  };
  step();
  for (int i = 0; job.has && expired(job); ++i) {
    // Ends the loop for a trigger that never gets past now, such as a negative interval. The job
    // is then left without a next time.
    if (i == kFixNextFireTimeLimit) {
      job.next.reset();
      job.has = false;
      log(logs_.warn, fmt::format("scheduler ScheduledJobAttributes fixNextFireTime [{}]: exceeded iteration limit for "
                                  "finding fixed fire time of overdue task",
                                  job.id));
      break;
    }
    step();
  }
  if (job.has) {
    log(logs_.trace, fmt::format("scheduler ScheduledJobAttributes fixNextFireTime [{}]: next fixed fire time - {}",
                                 job.id, time_text(job.next)));
  } else {
    log(logs_.trace,
        fmt::format("scheduler ScheduledJobAttributes fixNextFireTime [{}]: job has no next fire time", job.id));
  }
}

void Scheduler::reschedule(Job& job, const std::optional<Error>& run_error, bool count_run,
                           ScheduledJobAttributes record) {
  // The time just consumed or skipped becomes the last fire time the new trigger is built from.
  // The record is a copy, so the caller's stays as it was; if the trigger cannot be built, the job
  // keeps its old one.
  record.LastFireTimeUTC = record.NextFireTimeUTC;
  if (auto t = makeTrigger(record)) job.trigger = std::move(*t);
  fixNextFireTime(job);
  // A skipped time passes no error and count_run false; a failed run passes its error and is not
  // counted either.
  UpdateParams p{.Err = run_error,
                 .NextFireTime = job.next,
                 .HasNextFireTime = job.has,
                 .IncreaseExecutionCounter = count_run && !run_error};
  if (auto s = storage_->Update(life_, job.id, p); !s) {
    log(logs_.error,
        fmt::format("scheduler Scheduler reschedule Update job [{}] failed: {}", job.id, s.error().what()));
  }
}

void Scheduler::setExpired(uint64_t id) {
  // The row is kept, with the error stored as its last error and no next fire time.
  UpdateParams p{.Err = Error::of(ErrJobHasNoNextFireTime{}), .NextFireTime = std::nullopt, .HasNextFireTime = false};
  if (auto s = storage_->Update(life_, id, p); !s) {
    log(logs_.error, fmt::format("scheduler Scheduler setExpired Update job [{}] failed: {}", id, s.error().what()));
  }
}

Status Scheduler::Refresh() { return refreshJobsFromStorage(); }

Status Scheduler::refreshJobsFromStorage() {
  // Held from the fetch to the last start(). FinalizeJob needs this lock to release a job, so a
  // list fetched before the new time was stored still finds that job acquired and skips it.
  std::lock_guard serial(refresh_mu_);
  auto records = storage_->FetchNearest(life_, now() + opt_.fetch_interval);
  if (!records) return pf::fail_wrap(records.error(), "scheduler Scheduler refreshJobsFromStorage FetchNearest failed");
  std::vector<std::shared_ptr<Job>> queue;
  for (const ScheduledJobAttributes& r : *records) {
    if (life_.done()) break;
    // An acquired job is running or about to: its fire time may have just passed, and moving it on here
    // would store the next one as consumed. FinalizeJob reschedules it.
    if (is_acquired(r.Id)) {
      log(logs_.trace,
          fmt::format("scheduler considerJobForJobQueueLocked job [{}]: job has already been aquired", r.Id));
      continue;
    }
    auto job = newJobFromAttributes(r);
    if (!job) {
      if (job.error().is<ErrJobHasNoNextFireTime>()) setExpired(r.Id);
      log(logs_.error,
          fmt::format("scheduler Scheduler refreshJobsFromStorage newJobFromAttributes job [{}] failed: {}", r.Id,
                      job.error().what()));
      continue;
    }
    Job& j = **job;
    // Comes before the enabled check so that disabled jobs move on in storage too. The new time
    // may lie far beyond the window and the job is started all the same: a daily 10:00 cron missed
    // at 12:00 then waits 22 hours on its timer.
    if (expired(j)) reschedule(j, std::nullopt, false, r);
    if (!j.enabled) {
      log(logs_.trace, fmt::format("scheduler considerJobForJobQueueLocked job [{}]: job is disabled", j.id));
      continue;
    }
    // From here on next is always set, which the sort below and start() rely on when they
    // dereference it.
    if (!j.has) continue;
    if (auto s = storage_->UpdateState(life_, j.id, JobState::Prepared); !s) {
      log(logs_.error, fmt::format("scheduler Scheduler considerJobForJobQueueLocked UpdateState job [{}] failed: {}",
                                   j.id, s.error().what()));
    }
    queue.push_back(std::move(*job));
  }
  // Earliest first.
  std::stable_sort(queue.begin(), queue.end(), [](const auto& a, const auto& b) { return *a->next < *b->next; });
  for (const auto& j : queue) start(j);
  return {};
}

void Scheduler::start(const std::shared_ptr<Job>& job) {
  // Read before the job is shared: once acquired, FinalizeJob may reschedule it.
  const auto due =
      steady_clock::now() + duration_cast<steady_clock::duration>(std::max(nanoseconds(0), *job->next - now()));
  {
    std::lock_guard l(mu_);
    // The id is already held by another Job, which stays in charge; this one is dropped without a
    // timer.
    if (!acquired_.emplace(job->id, job).second) return;
  }
  if (auto s = storage_->UpdateState(life_, job->id, JobState::AwaitingExecution); !s) {
    log(logs_.error, fmt::format("scheduler Scheduler startJobLocked UpdateState for job [{}] failed:  {}", job->id,
                                 s.error().what()));
  }
  // The job has been visible in acquired_ during the state write, so it may have been cancelled
  // meanwhile. Holding the lock across the check and the arming means cancel() sees either no
  // timer yet or its stored id, and fire() cannot clear the id before it is stored.
  std::lock_guard l(job->m);
  if (job->cancelled) return;
  // The time spent on the state write is taken off the wait: a job due in 5 s whose write took 1 s
  // gets a 4 s timer. An overdue one gets zero.
  job->timer = timers_.after(std::max(steady_clock::duration(0), due - steady_clock::now()), [gate = gate_, job] {
    std::lock_guard g(gate->m);
    Scheduler* s = gate->s;
    if (s == nullptr) return;
    if (!s->fire_pool_->try_submit([s, job] { s->fire(job); })) {
      s->log(s->logs_.error, fmt::format("scheduler taskWrapper for job [{}]: no room to fire, released", job->id));
      s->release(job);
    }
  });
}

void Scheduler::cancel(Job& job) {
  std::optional<pf::TimerService::Id> timer;
  {
    std::lock_guard l(job.m);
    // The flag covers what cancelling the timer cannot reach: a fire() already queued on the pool
    // sees it and returns.
    job.cancelled = true;
    timer = std::exchange(job.timer, std::nullopt);
  }
  if (timer) timers_.cancel(*timer);
}

void Scheduler::release(const std::shared_ptr<Job>& job) {
  std::lock_guard l(mu_);
  auto it = acquired_.find(job->id);
  // Compares the pointer as well as the id, because the entry may by now belong to a successor Job
  // that must stay.
  if (it != acquired_.end() && it->second == job) acquired_.erase(it);
}

void Scheduler::fire(const std::shared_ptr<Job>& job) {
  const uint64_t id = job->id;
  // Nothing thrown by storage or the emitter leaves the pool task. Handing over the record does
  // not end the job: it stays in acquired_ for FinalizeJob.
  try {
    if (life_.done()) {
      log(logs_.info,
          fmt::format("scheduler taskWrapper for job [{}]: scheduler context canceled while waiting for job "
                      "execution",
                      id));
      return;
    }
    {
      std::lock_guard l(job->m);
      // The timer has gone off, so a later cancel() has no id left to cancel.
      job->timer.reset();
      if (job->cancelled) {
        log(logs_.info, fmt::format("scheduler taskWrapper for job [{}]: await execution context canceled while "
                                    "waiting for job execution",
                                    id));
        return;
      }
    }
    // Written before the record is read, so the emitted record already carries the Running state.
    if (auto s = storage_->UpdateState(life_, id, JobState::Running); !s) {
      log(logs_.error,
          fmt::format("scheduler Scheduler startJobLocked UpdateState for job [{}] failed: {}", id, s.error().what()));
    }
    log(logs_.trace, fmt::format("sheduler taskWrapper for job [{}]: starting job execution", id));
    auto record = storage_->GetByID(life_, id);
    if (!record || !*record) {
      // Released, so the next refresh takes it up again if its row is there by then.
      std::string why = record ? std::string("record not found") : record.error().what();
      log(logs_.error, fmt::format("scheduler Scheduler startJobLocked GetByID for job [{}] failed: {}", id, why));
      release(job);
      return;
    }
    if (auto s = emitter_->ExecuteJob(**record, stop_.get_token()); !s) {
      log(logs_.error, fmt::format("scheduler Scheduler startJobLocked eventEmitter.ExecuteJob for job [{}] failed: {}",
                                   id, s.error().what()));
    }
  } catch (const std::exception& e) {
    log(logs_.error, fmt::format("scheduler taskWrapper for job [{}]: panic recovered: {}", id, e.what()));
  } catch (...) {
    log(logs_.error, fmt::format("scheduler taskWrapper for job [{}]: panic recovered: unknown exception", id));
  }
}

Result<uint64_t> Scheduler::AddJob(const Ctx& ctx, ScheduledJobAttributes record) {
  // Checks the trigger and works out the first fire time before storage is touched, so a record
  // that fails here leaves no row.
  auto job = KV_TRY(newJobFromAttributes(record));
  if (record.Id != 0) {
    auto existing = KV_TRY(storage_->GetByID(ctx, record.Id));
    if (existing) return pf::fail_with(ErrJobAlreadyRegistered{});
  }
  record.NextFireTimeUTC = job->next;
  record.HasNextFireTime = job->has;
  uint64_t id = KV_TRY(storage_->Save(ctx, record));
  // The row is visible to the scheduler's own reads only once the caller's transaction has committed.
  rdb::AfterCommit(ctx, [this] {
    // The row is committed by now, so a failure can only be logged; the periodic refresh will look
    // for the job again.
    if (auto s = refreshJobsFromStorage(); !s) {
      log(logs_.error, fmt::format("scheduler Scheduler AddJob refreshJobsFromStorage failed: {}", s.error().what()));
    }
    restart_refresh_timer();
  });
  return id;
}

Status Scheduler::RemoveJob(const Ctx& ctx, uint64_t id) {
  auto record = storage_->GetByID(ctx, id);
  if (!record) return pf::fail_wrap(record.error(), "scheduler Scheduler RemoveJob GetByID failed");
  if (!*record) {
    log(logs_.info, fmt::format("scheduler RemoveJob for job [{}]: job not found", id));
    return {};
  }
  KV_CHECK_WRAP(storage_->Delete(ctx, id), "scheduler Scheduler RemoveJob Delete failed");
  rdb::AfterCommit(ctx, [this, id] {
    // Taken out of the map first, so a later FinalizeJob for this id finds nothing and does not
    // reschedule a deleted job.
    std::shared_ptr<Job> job;
    {
      std::lock_guard l(mu_);
      auto it = acquired_.find(id);
      if (it == acquired_.end()) return;
      job = std::move(it->second);
      acquired_.erase(it);
    }
    cancel(*job);
  });
  return {};
}

Status Scheduler::StopJob(uint64_t id) {
  // The job stays acquired after the stop event; its run still has to be reported through
  // FinalizeJob.
  if (!is_acquired(id)) return {};
  auto record = storage_->GetByID(life_, id);
  if (!record) return pf::fail_wrap(record.error(), "scheduler Scheduler StopJob GetByID failed");
  if (!*record) return pf::fail_with(ErrJobNotFoundInDatabase{});
  KV_CHECK_WRAP(emitter_->StopJob(**record, stop_.get_token()), "scheduler Scheduler StopJob StopJob failed");
  return {};
}

Status Scheduler::FinalizeJob(uint64_t id, std::optional<Error> run_error) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard l(mu_);
    auto it = acquired_.find(id);
    if (it == acquired_.end()) return {};
    job = it->second;
  }
  if (job->finalizing.exchange(true)) return {};  // a second report of the same run
  log(logs_.trace, fmt::format("sdheduler taskWrapper for job [{}]: successfully finished job execution", id));
  if (auto s = storage_->UpdateState(life_, id, JobState::Registered); !s) {
    log(logs_.error,
        fmt::format("scheduler Scheduler FinalizeJob UpdateState for job [{}]failed: {}", id, s.error().what()));
  }
  // The job stays acquired until its next fire time is stored, so no refresh in between takes the consumed
  // time up again.
  cancel(*job);
  auto record = storage_->GetByID(life_, id);
  if (!record) {
    // Without the release no refresh could take this id up again, since acquired jobs are skipped.
    release(job);
    return pf::fail_wrap(record.error(),
                         fmt::format("scheduler reschedule job [{}]: failed to fetch job attributes", id));
  }
  if (!*record) {
    release(job);
    return {};
  }
  reschedule(*job, run_error, true, **record);
  // Only this job can have become due by its run: it is taken up again at once when its next time lies
  // within the window; the periodic refresh takes up the rest. Under the refresh's own lock, so a refresh
  // sees the job either still acquired or with its new next time stored.
  std::lock_guard serial(refresh_mu_);
  auto again = std::make_shared<Job>();
  // A new Job is needed because the old one is marked cancelled and finalizing for good. The
  // trigger moves over with its state.
  again->id = job->id;
  again->enabled = job->enabled;
  again->next = job->next;
  again->has = job->has;
  again->grace = job->grace;
  again->trigger = std::move(job->trigger);
  // Must come before start(), which refuses an id that is still in the map. The refresh lock keeps
  // a refresh from taking the id in between.
  release(job);
  if (again->enabled && again->has && *again->next <= now() + opt_.fetch_interval) {
    if (auto s = storage_->UpdateState(life_, id, JobState::Prepared); !s) {
      log(logs_.error, fmt::format("scheduler Scheduler considerJobForJobQueueLocked UpdateState job [{}] failed: {}",
                                   id, s.error().what()));
    }
    start(again);
  }
  return {};
}

Result<Scheduler::NextFireTime> Scheduler::GetNextFireTime(const ScheduledJobAttributes& record) const {
  // Works on a private Job, so the steps below change nothing shared.
  auto job = newJobFromAttributes(record);
  if (!job) {
    if (job.error().is<ErrJobHasNoNextFireTime>()) return NextFireTime{};
    return std::unexpected(job.error());
  }
  if (expired(**job)) fixNextFireTime(**job);
  return NextFireTime{(*job)->next, (*job)->has};
}

void Scheduler::restart_refresh_timer() {
  std::lock_guard l(timer_mu_);
  // Changed under the lock the refresher waits with, so the wake-up cannot be missed.
  next_refresh_ = steady_clock::now() + duration_cast<steady_clock::duration>(opt_.fetch_interval * 3 / 4);
  timer_cv_.notify_all();
}

void Scheduler::refresher(std::stop_token st) {
  auto refresh = [this] {
    // An exception leaving the thread function would end the process, so it is logged and the loop
    // goes on.
    try {
      if (auto s = refreshJobsFromStorage(); !s) {
        log(logs_.error, fmt::format("scheduler Scheduler startStorageRefresher refreshJobsFromStorage failed: {}",
                                     s.error().what()));
      }
    } catch (const std::exception& e) {
      log(logs_.error, fmt::format("scheduler Scheduler startStorageRefresher panic recovered: {}", e.what()));
    }
  };
  refresh();
  while (!st.stop_requested()) {
    {
      std::unique_lock l(timer_mu_);
      auto due = next_refresh_;
      // A restart moves next_refresh_: wait again for the new period.
      if (timer_cv_.wait_until(l, st, due, [&] { return next_refresh_ != due; })) continue;
      // The wait also returns false when a stop is requested, so the stop has to be told apart
      // from the period running out.
      if (st.stop_requested()) return;
      // The new period is counted from before the refresh, so the refresh's own duration does not
      // lengthen it. The lock is dropped first, as restart_refresh_timer() needs it while a
      // refresh runs.
      next_refresh_ = steady_clock::now() + duration_cast<steady_clock::duration>(opt_.fetch_interval * 3 / 4);
    }
    refresh();
  }
}

}  // namespace manager::pkg::scheduler
