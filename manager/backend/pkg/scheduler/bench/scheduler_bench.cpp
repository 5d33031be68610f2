// 10,000 stored jobs, 1,000 of them due at known instants spread over a span (60 s by default;
// KV_SCHED_BENCH_SPAN_S=300 for five minutes), fired through the scheduler to a consumer that finalizes
// each at once; next to the reference measured in the same run: one timer per instant on the toolkit's
// timer service. Reports, for both and as ratios scheduler / reference: the time to take the jobs up
// (the scheduler's refresh; arming the timers), the process's CPU seconds while every job waits (a window of
// KV_SCHED_BENCH_WAIT_S seconds, 10 by default, after the take-up and before the first job is due), the CPU
// seconds and resident memory growth over the span, and the lateness of the firings (p50, p99). The
// database server's own CPU is not counted.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/services/scheduler-consumer/scheduler_consumer.hpp"
#include "manager/backend/pkg/scheduler/scheduler.hpp"

namespace {

namespace pf = ::tools::platform;
namespace sched = ::manager::pkg::scheduler;
namespace consumer = ::manager::internal::services::scheduler_consumer;
using namespace std::chrono;

constexpr int kStored = 10'000;
constexpr int kDue = 1'000;

seconds span() {
  const char* s = std::getenv("KV_SCHED_BENCH_SPAN_S");
  return seconds(s ? std::max(1, std::atoi(s)) : 60);
}

// The quiet window measured before the first job is due.
seconds wait_window() {
  const char* s = std::getenv("KV_SCHED_BENCH_WAIT_S");
  return seconds(s ? std::max(1, std::atoi(s)) : 10);
}
// What the first instant leaves free after the window (the measurement ends before anything is due).
constexpr milliseconds kWaitMargin{500};

// The process's CPU time, to the nanosecond (the /proc figures count in clock ticks).
double process_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds per wall second over [now, until): the process waits and does nothing else meanwhile.
double idle_cpu_rate(system_clock::time_point until) {
  const auto wall0 = steady_clock::now();
  const double cpu0 = process_cpu_s();
  std::this_thread::sleep_until(until);
  const double wall = duration<double>(steady_clock::now() - wall0).count();
  return wall > 0 ? (process_cpu_s() - cpu0) / wall : 0;
}

struct Usage {
  double cpu_s = 0;
  double rss_mb = 0;
  static Usage now() {
    Usage u;
    if (auto c = ::tools::proc_stats::ReadCpuTime(::getpid())) u.cpu_s = duration<double>(*c).count();
    if (auto r = ::tools::proc_stats::ReadResidentBytes(::getpid())) u.rss_mb = double(*r) / (1 << 20);
    return u;
  }
};

// Lateness of each firing, in milliseconds; waits for all of them.
class Lateness {
 public:
  void add(system_clock::time_point due) {
    double ms = duration<double, std::milli>(system_clock::now() - due).count();
    std::lock_guard l(m_);
    ms_.push_back(ms);
    cv_.notify_all();
  }
  bool wait_all(std::size_t n, seconds bound) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, bound, [&] { return ms_.size() >= n; });
  }
  double quantile(double q) {
    std::lock_guard l(m_);
    if (ms_.empty()) return 0;
    std::vector<double> v = ms_;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<double> ms_;
};

struct Result {
  double take_up_ms = 0, cpu_s = 0, rss_mb = 0, p50 = 0, p99 = 0;
  double wait_cpu_s = 0;  // CPU seconds over one wait window, from the rate measured before the first is due

  // The run's CPU time and RSS growth since u0, and the lateness quantiles.
  void finish(const Usage& u0, Lateness& late) {
    Usage u1 = Usage::now();
    cpu_s = u1.cpu_s - u0.cpu_s;
    rss_mb = u1.rss_mb - u0.rss_mb;
    p50 = late.quantile(0.5);
    p99 = late.quantile(0.99);
  }
};

std::vector<system_clock::time_point> instants(system_clock::time_point start) {
  std::vector<system_clock::time_point> out;
  auto step = duration_cast<microseconds>(span()) / kDue;
  for (int i = 0; i < kDue; ++i) out.push_back(start + step * i);
  return out;
}

Result reference() {
  Lateness late;
  auto due = instants(system_clock::now() + seconds(2) + wait_window());
  Usage u0 = Usage::now();
  pf::TimerService timers;
  auto t0 = steady_clock::now();
  for (auto d : due) {
    timers.after(duration_cast<steady_clock::duration>(d - system_clock::now()), [&late, d] { late.add(d); });
  }
  Result r;
  r.take_up_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  r.wait_cpu_s = idle_cpu_rate(due.front() - kWaitMargin) * double(wait_window().count());
  late.wait_all(kDue, span() + seconds(60));
  r.finish(u0, late);
  return r;
}

class Finalize final : public consumer::ScheduledUpdater {
 public:
  Finalize(std::map<uint64_t, system_clock::time_point> due, Lateness& late) : due_(std::move(due)), late_(late) {}
  sched::Scheduler* s = nullptr;
  pf::Status PerformScheduledUpdate(const pf::Ctx&, uint64_t id) override {
    if (auto it = due_.find(id); it != due_.end()) late_.add(it->second);
    return s->FinalizeJob(id, std::nullopt);
  }

 private:
  std::map<uint64_t, system_clock::time_point> due_;
  Lateness& late_;
};

Result scheduler(const ::tools::testing::PgDatabase& pg) {
  auto pool = pg.pool();
  auto ctx = ::tools::testing::test_ctx();
  // 9,000 jobs due tomorrow, 1,000 single-time jobs due within the span.
  (void)pool->exec(
      ctx,
      "INSERT INTO scheduled_job_attributes (create_date, update_date, enabled, scheduler_trigger,"
      " interval_trigger_ns, next_fire_time_utc, has_next_fire_time, misfire_grace_time, last_error, state)"
      " SELECT now(), now(), true, 'interval', 86400000000000, now() + interval '1 day', true, 0, '', ''"
      " FROM generate_series(1, ?::int)",
      {kStored - kDue});
  // Five seconds for the inserts and the refresh, then the wait window.
  auto due = instants(system_clock::now() + seconds(5) + wait_window());
  std::map<uint64_t, system_clock::time_point> by_id;
  for (auto d : due) {
    auto row = pool->query_row(ctx,
                               "INSERT INTO scheduled_job_attributes (create_date, update_date, enabled,"
                               " scheduler_trigger, time_trigger_timestamp_utc, next_fire_time_utc, has_next_fire_time,"
                               " misfire_grace_time, last_error, state) VALUES (now(), now(), true, 'time', ?, ?, true,"
                               " 60000000000, '', '') RETURNING id",
                               {d, d});
    if (row) by_id[static_cast<uint64_t>(*row->get<int64_t>("id"))] = time_point_cast<microseconds>(d);
  }
  Lateness late;
  auto storage =
      sched::NewJobStorageRepo(::db_connector::tx::NewDBExtractor(pool), std::make_shared<pf::SystemClock>());
  auto emitter = sched::NewEventEmitter();
  auto updater = std::make_shared<Finalize>(std::move(by_id), late);
  Usage u0 = Usage::now();
  pf::TimerService timers;
  sched::Scheduler s(storage, emitter, timers, std::make_shared<pf::SystemClock>(), {}, {.start_refresher = false});
  updater->s = &s;
  Result r;
  {
    consumer::SchedulerConsumer c(emitter, updater, {});
    auto [run, stop] = pf::Ctx().with_cancel();
    auto t0 = steady_clock::now();
    (void)s.Refresh();
    r.take_up_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    std::jthread listen([&c, run = run] { (void)c.Listen(run); });
    r.wait_cpu_s = idle_cpu_rate(due.front() - kWaitMargin) * double(wait_window().count());
    late.wait_all(kDue, span() + seconds(60));
    stop();
  }
  r.finish(u0, late);
  return r;
}

void BM_SchedulerVersusTimers(benchmark::State& state) {
  ::tools::testing::PgDatabase pg;
  {
    auto conn = pg.connect();
    if (auto m = ::manager::internal::migrations::migrate_fresh(*conn); !m) {
      state.SkipWithError(m.error().what().c_str());
      return;
    }
  }
  for (auto _ : state) {
    Result ref = reference();
    Result got = scheduler(pg);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    state.counters["span_s"] = double(span().count());
    state.counters["take_up_ms"] = got.take_up_ms;
    state.counters["ref_take_up_ms"] = ref.take_up_ms;
    state.counters["take_up_ratio"] = ratio(got.take_up_ms, ref.take_up_ms);
    state.counters["wait_s"] = double(wait_window().count());
    state.counters["wait_cpu_s"] = got.wait_cpu_s;
    state.counters["ref_wait_cpu_s"] = ref.wait_cpu_s;
    state.counters["wait_cpu_ratio"] = ratio(got.wait_cpu_s, ref.wait_cpu_s);  // target: at most 2
    state.counters["cpu_s"] = got.cpu_s;
    state.counters["ref_cpu_s"] = ref.cpu_s;
    state.counters["cpu_ratio"] = ratio(got.cpu_s, ref.cpu_s);
    state.counters["rss_growth_mb"] = got.rss_mb;
    state.counters["ref_rss_growth_mb"] = ref.rss_mb;
    state.counters["late_p50_ms"] = got.p50;
    state.counters["ref_late_p50_ms"] = ref.p50;
    state.counters["p50_ratio"] = ratio(got.p50, ref.p50);
    state.counters["late_p99_ms"] = got.p99;
    state.counters["ref_late_p99_ms"] = ref.p99;
    state.counters["p99_ratio"] = ratio(got.p99, ref.p99);
  }
}
BENCHMARK(BM_SchedulerVersusTimers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
