#include "manager/backend/pkg/scheduler/scheduler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <sstream>
#include <mutex>
#include <vector>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::pkg::scheduler {
namespace {

namespace pf = ::tools::platform;
namespace rdb = ::db_connector::tx;
using namespace std::chrono;
using ::tools::testing::test_ctx;

Time at(std::string_view text) {
  auto t = ::tools::db::parse_time_text(text);
  EXPECT_TRUE(t) << text;
  return t ? t->time : Time{};
}
// Storage keeps microseconds.
Time micros(Time t) { return time_point_cast<nanoseconds>(round<microseconds>(t)); }

ScheduledJobAttributes interval(nanoseconds every, nanoseconds grace = hours(1)) {
  ScheduledJobAttributes r;
  r.SchedulerTrigger = "interval";
  r.IntervalTriggerNS = every.count();
  r.MisfireGraceTime = grace.count();
  return r;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = pg_.connect();
    auto migrated = ::manager::internal::migrations::migrate_fresh(*conn);
    ASSERT_TRUE(migrated) << migrated.error().what();
    pool_ = pg_.pool();
    injector_ = rdb::NewDBInjector(pool_);
    storage_ = NewJobStorageRepo(rdb::NewDBExtractor(pool_), clock_);
  }
  void start_scheduler() {
    Logs logs;
    auto keep = [this](std::string level) {
      return [this, level](const std::string& line) {
        std::lock_guard l(m_);
        lines_.push_back(level + " " + line);
      };
    };
    logs.trace = keep("trace");
    logs.info = keep("info");
    logs.warn = keep("warn");
    logs.error = keep("error");
    sched_ = std::make_unique<Scheduler>(storage_, emitter_, timers_, clock_, std::move(logs));
  }
  bool logged(const std::string& part) {
    std::lock_guard l(m_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& s) { return s.find(part) != std::string::npos; });
  }
  std::size_t count_logged(const std::string& part) {
    std::lock_guard l(m_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const auto& s) { return s.find(part) != std::string::npos; });
  }
  ScheduledJobAttributes row(uint64_t id) {
    auto r = storage_->GetByID(test_ctx(), id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : ScheduledJobAttributes{};
  }
  int64_t rows() {
    auto r = pool_->query_row(test_ctx(), "SELECT count(*) AS n FROM scheduled_job_attributes");
    return r ? *r->get<int64_t>("n") : -1;
  }
  // The next event, or nullopt after the bound.
  std::optional<EmittedEvent> receive(seconds bound = seconds(30)) {
    auto stop = std::make_shared<std::stop_source>();
    auto id = test_timers_.after(bound, [stop] { stop->request_stop(); });
    auto ev = emitter_->Receive(stop->get_token());
    test_timers_.cancel(id);
    return ev;
  }
  template <class P>
  bool eventually(P pred, seconds bound = seconds(30)) {
    auto end = steady_clock::now() + bound;
    while (!pred()) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  // An interval row stored directly, as an earlier run would have left it.
  uint64_t stored(ScheduledJobAttributes r) {
    auto id = storage_->Save(test_ctx(), r);
    EXPECT_TRUE(id) << id.error().what();
    return id ? *id : 0;
  }

  ::tools::testing::PgDatabase pg_;
  std::shared_ptr<::tools::db::Pool> pool_;
  std::shared_ptr<rdb::Injector> injector_;
  std::shared_ptr<pf::ManualClock> clock_ = std::make_shared<pf::ManualClock>(at("2024-01-01 12:00:00"));
  std::shared_ptr<JobStorageRepo> storage_;
  std::shared_ptr<EventEmitter> emitter_ = NewEventEmitter();
  pf::TimerService test_timers_;
  pf::TimerService timers_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::unique_ptr<Scheduler> sched_;  // last: it goes first
};

TEST_F(SchedulerTest, FirstFireTimes) {
  start_scheduler();
  struct Case {
    const char* name;
    ScheduledJobAttributes record;
    std::optional<const char*> want;  // the first fire time; nullopt: the error below
    std::function<bool(const Error&)> error = {};
  };
  auto with = [](ScheduledJobAttributes r, auto f) {
    f(r);
    return r;
  };
  const auto is_no_next = [](const Error& e) { return e.is<ErrJobHasNoNextFireTime>(); };
  const Case cases[] = {
      {"interval from now", interval(hours(1)), "2024-01-01 13:00:00"},
      {"interval from a start time: one nanosecond early",
       with(interval(hours(1)), [](auto& r) { r.FromTime = at("2024-01-01 15:00:00"); }),
       "2024-01-01 15:59:59.999999999"},
      {"a start time in the past counts from now",
       with(interval(hours(1)), [](auto& r) { r.FromTime = at("2023-01-01 15:00:00"); }), "2024-01-01 13:00:00"},
      {"cron from a start time: at it or after",
       with(ScheduledJobAttributes{},
            [](auto& r) {
              r.SchedulerTrigger = "cron";
              r.CronTriggerCronExpressionWithTzOffset = "0 15 * * *";
              r.FromTime = at("2024-01-03 15:00:00");
            }),
       "2024-01-03 15:00:00"},
      {"cron in the job's zone",
       with(ScheduledJobAttributes{},
            [](auto& r) {
              r.SchedulerTrigger = "cron";
              r.CronTriggerCronExpressionWithTzOffset = "0 9 * * *";
              r.CronTriggerStep = 2;
              r.SavedTimezoneOffsetMinutes = -180;
            }),
       "2024-01-02 06:00:00"},
      {"a single time ahead",
       with(ScheduledJobAttributes{},
            [](auto& r) {
              r.SchedulerTrigger = "time";
              r.TimeTriggerTimestampUTC = at("2024-01-01 12:30:00");
            }),
       "2024-01-01 12:30:00"},
      {"a single time passed",
       with(ScheduledJobAttributes{},
            [](auto& r) {
              r.SchedulerTrigger = "time";
              r.TimeTriggerTimestampUTC = at("2024-01-01 11:00:00");
            }),
       std::nullopt, is_no_next},
      {"an unknown trigger", with(ScheduledJobAttributes{}, [](auto& r) { r.SchedulerTrigger = "weekly"; }),
       std::nullopt, [](const Error& e) { return e.is<ErrUnknownJobTrigger>() && e.what() == "unknown job trigger"; }},
      {"a cron expression that does not parse",
       with(ScheduledJobAttributes{},
            [](auto& r) {
              r.SchedulerTrigger = "cron";
              r.CronTriggerCronExpressionWithTzOffset = "0 9 *";
            }),
       std::nullopt, [](const Error& e) { return e.what() == "missing field(s)"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = rows();
    auto next = sched_->GetNextFireTime(c.record);
    auto id = sched_->AddJob(Ctx(), c.record);
    if (!c.want) {
      ASSERT_FALSE(id);
      EXPECT_TRUE(c.error(id.error())) << id.error().what();
      EXPECT_EQ(rows(), before);  // nothing stored
      continue;
    }
    ASSERT_TRUE(next);
    ASSERT_TRUE(id) << id.error().what();
    EXPECT_EQ(next->at, at(*c.want));
    auto r = row(*id);
    EXPECT_TRUE(r.HasNextFireTime);
    EXPECT_EQ(r.NextFireTimeUTC, micros(at(*c.want)));
    ASSERT_TRUE(sched_->RemoveJob(Ctx(), *id));
  }
  // A trigger whose every next time is overdue is given up.
  auto backwards = interval(-hours(1), nanoseconds(0));
  backwards.NextFireTimeUTC = at("2024-01-01 11:00:00");
  backwards.HasNextFireTime = true;
  auto next = sched_->GetNextFireTime(backwards);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has);
  EXPECT_TRUE(logged("warn scheduler ScheduledJobAttributes fixNextFireTime [0]: exceeded iteration limit"));
}

TEST_F(SchedulerTest, RunsAreRecordedAndKeepThePhase) {
  start_scheduler();
  auto id = sched_->AddJob(Ctx(), interval(seconds(2)));  // due at 12:00:02
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_TRUE(sched_->is_acquired(*id));
  auto ev = receive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, EmittedEvent::Kind::execute);
  EXPECT_EQ(ev->record.Id, *id);
  EXPECT_EQ(ev->record.State, JobState::Running);

  // Until it is finalized, refreshes leave it alone even though its fire time has passed.
  clock_->set(at("2024-01-01 12:00:03"));
  ASSERT_TRUE(sched_->Refresh());
  EXPECT_EQ(row(*id).NextFireTimeUTC, at("2024-01-01 12:00:02"));
  EXPECT_TRUE(logged(fmt::format("job [{}]: job has already been aquired", *id)));
  EXPECT_EQ(sched_->acquired_count(), 1u);

  // A stop event for the acquired job.
  ASSERT_TRUE(sched_->StopJob(*id));
  auto stop = receive();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, EmittedEvent::Kind::stop);
  EXPECT_TRUE(sched_->StopJob(*id + 1000));  // not acquired: nothing

  // Finalized late (within the grace): the next time keeps the phase; the run is counted.
  clock_->set(at("2024-01-01 12:00:10"));
  ASSERT_TRUE(sched_->FinalizeJob(*id, std::nullopt));
  auto r = row(*id);
  EXPECT_EQ(r.LastFireTimeUTC, at("2024-01-01 12:00:02"));
  EXPECT_EQ(r.NextFireTimeUTC, at("2024-01-01 12:00:04"));
  EXPECT_EQ(r.NumberOfExecutions, 1);
  EXPECT_EQ(r.LastError, "");

  // Due again at once (12:00:04 lies within the grace); a run that fails keeps the count and stores its text.
  ev = receive();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(sched_->FinalizeJob(*id, Error("load failed")));
  r = row(*id);
  EXPECT_EQ(r.NumberOfExecutions, 1);
  EXPECT_EQ(r.LastError, "load failed");
  EXPECT_EQ(r.NextFireTimeUTC, at("2024-01-01 12:00:06"));
  ev = receive();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(sched_->FinalizeJob(*id, std::nullopt));
  r = row(*id);
  EXPECT_EQ(r.NumberOfExecutions, 2);
  EXPECT_EQ(r.LastError, "");
  // A second report of a run that is already finalized changes nothing.
  ASSERT_TRUE(eventually([&] { return sched_->is_acquired(*id); }));
  ev = receive();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(sched_->FinalizeJob(*id, std::nullopt));
  EXPECT_TRUE(sched_->FinalizeJob(*id + 1000, std::nullopt));
  EXPECT_EQ(row(*id).NumberOfExecutions, 3);
}

TEST_F(SchedulerTest, OverdueJobsAreSkipped) {
  // Left by an earlier run: an enabled cron job whose fire time passed two hours ago, a disabled interval
  // job overdue by several periods, and a job given up before.
  ScheduledJobAttributes cron;
  cron.SchedulerTrigger = "cron";
  cron.CronTriggerCronExpressionWithTzOffset = "0 10 * * *";
  cron.NextFireTimeUTC = at("2024-01-01 10:00:00");
  cron.HasNextFireTime = true;
  cron.LastError = "from the run before";
  cron.NumberOfExecutions = 4;
  uint64_t cron_id = stored(cron);
  auto disabled = interval(minutes(30), nanoseconds(0));
  disabled.Enabled = false;
  disabled.NextFireTimeUTC = at("2024-01-01 10:15:00");
  disabled.HasNextFireTime = true;
  uint64_t disabled_id = stored(disabled);
  auto given_up = interval(minutes(30));
  given_up.HasNextFireTime = false;
  uint64_t given_up_id = stored(given_up);

  start_scheduler();  // the first refresh runs on the refresher's thread
  ASSERT_TRUE(eventually([&] { return row(disabled_id).NextFireTimeUTC == at("2024-01-01 12:15:00"); }));
  ASSERT_TRUE(eventually([&] { return sched_->is_acquired(cron_id); }));
  auto r = row(cron_id);
  EXPECT_EQ(r.LastFireTimeUTC, at("2024-01-01 10:00:00"));
  EXPECT_EQ(r.NextFireTimeUTC, at("2024-01-02 10:00:00"));
  EXPECT_EQ(r.LastError, "");
  EXPECT_EQ(r.NumberOfExecutions, 4);
  r = row(disabled_id);
  EXPECT_EQ(r.LastFireTimeUTC, at("2024-01-01 10:15:00"));
  EXPECT_FALSE(sched_->is_acquired(disabled_id));
  EXPECT_FALSE(sched_->is_acquired(given_up_id));
  EXPECT_EQ(sched_->acquired_count(), 1u);
  EXPECT_EQ(r.State, "");  // never queued

  // A disabled job moves on again at the next refresh, and is never started.
  clock_->set(at("2024-01-01 13:00:00"));
  ASSERT_TRUE(sched_->Refresh());
  EXPECT_EQ(row(disabled_id).NextFireTimeUTC, at("2024-01-01 13:15:00"));
  EXPECT_FALSE(sched_->is_acquired(disabled_id));
}

TEST_F(SchedulerTest, RemovedJobsNeverFire) {
  start_scheduler();
  auto id = sched_->AddJob(Ctx(), interval(minutes(30)));
  ASSERT_TRUE(id);
  ASSERT_TRUE(sched_->is_acquired(*id));
  ASSERT_EQ(timers_.pending(), 1u);
  ASSERT_TRUE(sched_->RemoveJob(Ctx(), *id));
  EXPECT_FALSE(sched_->is_acquired(*id));
  EXPECT_EQ(timers_.pending(), 0u);  // the wait is over without firing
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(sched_->FinalizeJob(*id, std::nullopt));
  EXPECT_TRUE(sched_->RemoveJob(Ctx(), *id));  // unknown: no error
  EXPECT_TRUE(logged(fmt::format("scheduler RemoveJob for job [{}]: job not found", *id)));
  EXPECT_EQ(rows(), 0);
}

TEST_F(SchedulerTest, TransactionsDecideWhatMemoryHolds) {
  start_scheduler();
  // Rolled back: neither storage nor memory keep the added job.
  uint64_t added = 0;
  EXPECT_FALSE(injector_->Transaction(Ctx(), [&](const Ctx& tx) -> Status {
    added = KV_TRY(sched_->AddJob(tx, interval(minutes(5))));
    return pf::fail("request fails");
  }));
  EXPECT_NE(added, 0u);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(sched_->acquired_count(), 0u);
  EXPECT_EQ(timers_.pending(), 0u);

  // A removal rolled back leaves the job stored and waiting.
  auto kept = sched_->AddJob(Ctx(), interval(minutes(5)));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(injector_->Transaction(Ctx(), [&](const Ctx& tx) -> Status {
    KV_CHECK(sched_->RemoveJob(tx, *kept));
    return pf::fail("request fails");
  }));
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(sched_->is_acquired(*kept));
  EXPECT_EQ(timers_.pending(), 1u);

  // A job due one second ahead, added in a transaction that stays open past that second, fires once,
  // after the commit; refreshes go on meanwhile.
  ScheduledJobAttributes once;
  once.SchedulerTrigger = "time";
  once.TimeTriggerTimestampUTC = at("2024-01-01 12:00:01");
  once.MisfireGraceTime = nanoseconds(minutes(1)).count();
  std::atomic<bool> committed{false};
  uint64_t once_id = 0;
  ASSERT_TRUE(injector_->Transaction(Ctx(), [&](const Ctx& tx) -> Status {
    once_id = KV_TRY(sched_->AddJob(tx, once));
    clock_->set(at("2024-01-01 12:00:02"));
    KV_CHECK(sched_->Refresh());
    EXPECT_FALSE(sched_->is_acquired(once_id));
    committed = true;
    return {};
  }));
  auto ev = receive();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(committed);
  EXPECT_EQ(ev->record.Id, once_id);
  ASSERT_TRUE(sched_->FinalizeJob(once_id, std::nullopt));
  auto r = row(once_id);
  EXPECT_FALSE(r.HasNextFireTime);
  EXPECT_EQ(r.NumberOfExecutions, 1);
  EXPECT_FALSE(sched_->is_acquired(once_id));
}

TEST_F(SchedulerTest, AJobWhoseRowCannotBeReadIsReleased) {
  start_scheduler();
  auto id = sched_->AddJob(Ctx(), interval(seconds(1)));
  ASSERT_TRUE(id);
  // The row goes behind the scheduler's back: the fire finds nothing, sends nothing and lets the job go.
  ASSERT_TRUE(pool_->exec(test_ctx(), "DELETE FROM scheduled_job_attributes WHERE id = ?", {*id}));
  ASSERT_TRUE(eventually([&] { return !sched_->is_acquired(*id); }));
  EXPECT_TRUE(logged(fmt::format("scheduler Scheduler startJobLocked GetByID for job [{}] failed", *id)));
  std::stop_source done;
  done.request_stop();
  EXPECT_FALSE(emitter_->Receive(done.get_token()));
}

// The line of a child's output that starts with prefix (empty until there is one).
std::string line_of(const ::tools::testing::Child& c, const std::string& prefix) {
  std::istringstream out(c.out_text());
  for (std::string line; std::getline(out, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

TEST_F(SchedulerTest, StoredJobsFireAgainAfterAKill) {
  auto bin = ::tools::testing::built_binary("scheduler-restart-child");
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  ::tools::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "first");
  std::filesystem::create_directories(dir.path() / "second");
  auto env = ::tools::testing::environment_without("KESTROVANE_");

  // The first process adds an interval job (every 2 s, no grace) and is killed once it has fired.
  uint64_t id = 0;
  {
    ::tools::testing::Child first({bin.string(), pg_.dsn(), "add", "0"}, env, dir.path() / "first");
    ASSERT_TRUE(eventually([&] { return !line_of(first, "fired ").empty(); })) << first.err_text();
    id = std::stoull(line_of(first, "added ").substr(6));
    ASSERT_TRUE(first.signal(SIGKILL));
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
  }
  auto before = row(id);
  ASSERT_TRUE(before.NextFireTimeUTC);
  ASSERT_TRUE(
      pool_->exec(test_ctx(), "UPDATE scheduled_job_attributes SET last_error = 'left over' WHERE id = ?", {id}));

  // The second starts an hour later by its clock: the missed time is skipped (the last fire time, no error,
  // not counted) and the job fires at its next time without being added again.
  ::tools::testing::Child second({bin.string(), pg_.dsn(), "serve", "3600"}, env, dir.path() / "second");
  ASSERT_TRUE(eventually([&] { return !line_of(second, "fired ").empty(); })) << second.err_text();
  std::ostringstream want;
  want << "fired " << id << " last=" << before.NextFireTimeUTC->time_since_epoch().count()
       << " count=" << before.NumberOfExecutions << " error=";
  EXPECT_EQ(line_of(second, "fired "), want.str());
  ASSERT_TRUE(eventually([&] { return row(id).NumberOfExecutions == before.NumberOfExecutions + 1; }));
  ASSERT_TRUE(second.signal(SIGKILL));
  second.wait();
}

}  // namespace
}  // namespace manager::pkg::scheduler
