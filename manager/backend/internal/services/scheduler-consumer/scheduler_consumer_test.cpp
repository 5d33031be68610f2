/*
 * Checks that the consumer runs fired jobs side by side, gives them fresh contexts, drops stop
 * events and logs a failed update. The fake updater holds each call until the expected number has
 * arrived, so the error the test waits for can only be the right one if both jobs overlap.
 */
#include "manager/backend/internal/services/scheduler-consumer/scheduler_consumer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::services::scheduler_consumer {
namespace {

namespace pf = ::tools::platform;
namespace sched = ::manager::pkg::scheduler;
using namespace std::chrono;

// Holds every call until `expected` calls are in, so calls made one after another on one task never
// get there.
class Gathering final : public ScheduledUpdater {
 public:
  explicit Gathering(std::size_t expected) : expected_(expected) {}
  Status PerformScheduledUpdate(const Ctx& ctx, uint64_t job_id) override {
    std::unique_lock l(m_);
    // Accumulated with &=, so a single call with a deadline, a transaction or an ended context
    // turns the flag false for good.
    fresh_contexts_ &= !ctx.deadline() && ::db_connector::tx::TxFromContext(ctx).empty() && !ctx.done();
    ids_.push_back(job_id);
    cv_.notify_all();
    // If calls came one after another, the first would wait out the 30 seconds and fail with
    // "alone", which the test's expected log line does not match.
    if (!cv_.wait_for(l, seconds(30), [&] { return ids_.size() >= expected_; })) return pf::fail("alone");
    if (job_id == 2) return pf::fail("no dataset");
    return {};
  }
  std::vector<uint64_t> ids() {
    std::lock_guard l(m_);
    return ids_;
  }
  bool fresh_contexts() {
    std::lock_guard l(m_);
    return fresh_contexts_;
  }

 private:
  std::size_t expected_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint64_t> ids_;
  bool fresh_contexts_ = true;
};

// Job 2 is the one that fails. Its log line appears after both ids are recorded, so the test need
// not wait for job 1 to return.
TEST(SchedulerConsumer, EachFiredJobRunsInATaskOfItsOwnAndStopsAreDropped) {
  auto emitter = sched::NewEventEmitter();
  auto updater = std::make_shared<Gathering>(2);
  std::mutex m;
  std::vector<std::string> errors;
  // m and errors are declared before the consumer, so they outlive its tasks.
  SchedulerConsumer consumer(emitter, updater, [&](const std::string& line) {
    std::lock_guard l(m);
    errors.push_back(line);
  });
  auto [run, stop_run] = Ctx().with_timeout(minutes(1)).with_cancel();
  std::thread listener([&, run = run] { EXPECT_TRUE(consumer.Listen(run)); });

  sched::ScheduledJobAttributes a, b, stopped;
  a.Id = 1;
  b.Id = 2;
  stopped.Id = 3;
  // Sent first, so if stop events were passed on, id 3 would show up among the recorded ids.
  ASSERT_TRUE(emitter->StopJob(stopped));
  ASSERT_TRUE(emitter->ExecuteJob(a));
  ASSERT_TRUE(emitter->ExecuteJob(b));
  auto deadline = steady_clock::now() + seconds(30);
  while (true) {
    {
      std::lock_guard l(m);
      if (!errors.empty()) break;
    }
    ASSERT_LT(steady_clock::now(), deadline);
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop_run();
  listener.join();

  auto ids = updater->ids();
  // The two tasks may record their ids in either order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<uint64_t>({1, 2}));  // the stop event reached nobody
  EXPECT_TRUE(updater->fresh_contexts());
  std::lock_guard l(m);
  EXPECT_EQ(errors, std::vector<std::string>({"scheduler_consumer SchedulerConsumer Listen PerformScheduledUpdate "
                                              "failed: no dataset"}));
}

}  // namespace
}  // namespace manager::internal::services::scheduler_consumer
