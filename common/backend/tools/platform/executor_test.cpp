/*
 * Exercises the executor with real threads and checks its counters, the effects of its tasks and
 * the process's thread count. Where a test needs a known queue, it parks a worker on a Gate and
 * polls stats() until the worker has taken that task; from then on whatever is submitted stays
 * queued until the gate opens. The last two tests run a TaskGroup, first on an executor handed to
 * it and then with its default one.
 */
#include "common/backend/tools/platform/executor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <vector>

#include "common/backend/tools/platform/process_counts.hpp"
#include "common/backend/tools/platform/task_group.hpp"

using namespace tools::platform;
using namespace std::chrono_literals;

namespace {

// The thread count with any helper thread of the runtime already started (a sanitizer starts its own
// with the first thread the process makes), once the thread started for that has left the listing.
std::size_t baseline_threads() {
  std::thread([] {}).join();
  return steady_thread_count();
}

// Blocks every worker until release() so a test can fill the queue deterministically.
struct Gate {
  std::promise<void> p;
  // A shared future lets any number of tasks wait on one gate.
  std::shared_future<void> f = p.get_future().share();
  // May be called once per gate, as a second set_value() throws.
  void release() { p.set_value(); }
  auto task() {
    // The task holds its own copy of the future and does not refer back to the Gate.
    return [f = f] { f.wait(); };
  }
};

}  // namespace

TEST(Executor, RunsTasksOnNamedWorkersAndJoinsThemOnStop) {
  const auto before = baseline_threads();
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> ran{0};
  {
    // The name has 16 characters, one more than the kernel keeps even before the number is added,
    // so the workers show as "a-long-pool-n-0" and so on.
    Executor ex({.name = "a-long-pool-name", .threads = 3});
    EXPECT_EQ(settle_threads(before + 3), before + 3);
    // 100 tasks fit in the default queue of 1024, so no submit here has to wait for room.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(ex.submit([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        std::lock_guard lock(m);
        names.insert(buf);
        ran++;
      }));
    }
    // The default mode drains, which is why both counters must be exactly 100 afterwards.
    ex.stop();
    auto s = ex.stats();
    EXPECT_EQ(s.submitted, 100u);
    EXPECT_EQ(s.completed, 100u);
    EXPECT_EQ(s.threads, 0u);
    EXPECT_FALSE(ex.submit([] {}));
    EXPECT_FALSE(ex.try_submit([] {}));
  }
  EXPECT_EQ(ran, 100);
  EXPECT_LE(settle_threads(before), before);
  // The workers are joined by now, so names is read without the mutex.
  for (auto& n : names) {
    EXPECT_LE(n.size(), 15u);
    EXPECT_TRUE(n.starts_with("a-long-pool-")) << n;
  }
}

TEST(Executor, FullQueueFollowsTheOverflowPolicy) {
  struct Case {
    Executor::Overflow overflow;
    bool second_accepted;
    const char* error;
  };
  for (auto c : {Case{Executor::Overflow::reject, false, "executor q queue full"},
                 Case{Executor::Overflow::block, false, "context deadline exceeded"},
                 Case{Executor::Overflow::drop_oldest, true, ""}}) {
    Gate gate;
    std::vector<int> order;
    std::mutex m;
    Executor ex({.name = "q", .threads = 1, .queue_capacity = 2, .overflow = c.overflow});
    // Once this task is running, the only worker is busy and the queue is empty, so the next two
    // tasks fill its capacity of 2 exactly.
    ASSERT_TRUE(ex.submit(gate.task()));
    while (ex.stats().running == 0) std::this_thread::sleep_for(1ms);
    auto note = [&](int i) {
      return [&, i] {
        std::lock_guard lock(m);
        order.push_back(i);
      };
    };
    ASSERT_TRUE(ex.submit(note(1)));
    ASSERT_TRUE(ex.submit(note(2)));
    EXPECT_FALSE(ex.try_submit(note(9)));  // never blocks, whatever the policy
    // Under block this waits the full 20ms and returns the Ctx's error; the other two policies
    // answer at once.
    auto r = ex.submit(note(3), Ctx().with_timeout(20ms));
    EXPECT_EQ(bool(r), c.second_accepted);
    if (!r) {
      EXPECT_EQ(r.error().what(), c.error);
    }
    gate.release();
    ex.stop();
    if (c.overflow == Executor::Overflow::drop_oldest) {
      // Task 1 was the oldest in the queue and made way for task 3. The gate task was already
      // running and could not be dropped.
      EXPECT_EQ(order, (std::vector<int>{2, 3}));
      EXPECT_EQ(ex.stats().dropped, 1u);
    } else {
      EXPECT_EQ(order, (std::vector<int>{1, 2}));
      // The two refusals are try_submit(note(9)) and submit(note(3)).
      EXPECT_EQ(ex.stats().rejected, 2u);
    }
  }
}

TEST(Executor, BlockedSubmitProceedsWhenRoomAppearsAndGivesUpOnStop) {
  Gate gate;
  Executor ex({.name = "b", .threads = 1, .queue_capacity = 1});
  ASSERT_TRUE(ex.submit(gate.task()));
  while (ex.stats().running == 0) std::this_thread::sleep_for(1ms);
  // Takes the single queue place while the worker sits in the gate, so the next submit has to
  // wait.
  ASSERT_TRUE(ex.submit([] {}));
  auto blocked = std::async(std::launch::async, [&] { return bool(ex.submit([] {})); });
  // Gives the other thread time to block. If it is slower than that, its submit still succeeds, so
  // the sleep affects what is covered and not the result.
  std::this_thread::sleep_for(20ms);
  gate.release();
  EXPECT_TRUE(blocked.get());

  Gate gate2;
  ASSERT_TRUE(ex.submit(gate2.task()));
  while (ex.stats().queued != 0) std::this_thread::sleep_for(1ms);
  // The queue is first in, first out, so an empty queue means that the worker has reached gate2's
  // task. This one then fills the only place again.
  ASSERT_TRUE(ex.submit([] {}));
  auto refused = std::async(std::launch::async, [&] { return ex.submit([] {}); });
  std::this_thread::sleep_for(20ms);
  // stop() needs its own thread because it waits for the worker, which is held until gate2 opens.
  // The blocked submit must come back before that, and with the stop error, although cancelling
  // has just emptied the queue.
  std::thread stopper([&] { ex.stop(Executor::StopMode::cancel); });
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "executor b stopped");
  gate2.release();
  stopper.join();
}

TEST(Executor, StopDrainsOrCancelsAndFiresTheStopToken) {
  for (auto mode : {Executor::StopMode::drain, Executor::StopMode::cancel}) {
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<bool> loop_ended{false};
    auto dropped = std::make_shared<std::promise<void>>();
    auto dropped_f = dropped->get_future();
    Executor ex({.name = "s", .threads = 2});
    // This loop and the gate task occupy both workers, so the six tasks submitted later are all
    // still queued when stop() begins.
    ASSERT_TRUE(ex.submit([&, st = ex.stop_token()] {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      loop_ended = true;
    }));
    ASSERT_TRUE(ex.submit(gate.task()));
    while (ex.stats().running < 2) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ex.submit([&] { ran++; }));
    // The task becomes the sole owner of the promise, so the future shows whether it ran or was
    // destroyed unrun.
    ASSERT_TRUE(ex.submit([p = std::move(dropped)] { p->set_value(); }));
    std::thread stopper([&] { ex.stop(mode); });
    while (!loop_ended) std::this_thread::sleep_for(1ms);
    // The loop's end proves that the token fired while stop() was still waiting for the gate task.
    // In cancel mode the queue was emptied before the token fired, so neither freed worker can
    // find a task.
    gate.release();
    stopper.join();
    if (mode == Executor::StopMode::drain) {
      EXPECT_EQ(ran, 5);
      EXPECT_NO_THROW(dropped_f.get());
    } else {
      EXPECT_EQ(ran, 0);
      EXPECT_EQ(ex.stats().cancelled, 6u);
      EXPECT_THROW(dropped_f.get(), std::future_error);  // broken promise: the task was destroyed unrun
    }
  }
}

TEST(Executor, GrowsToMaxThreadsAndExtraWorkersRetireWhenIdle) {
  const auto before = baseline_threads();
  Executor ex({.name = "g", .threads = 1, .max_threads = 4, .idle_timeout = 20ms});
  // Each task waits for the other three, so the test gets past the latch only if four workers run
  // at the same time.
  std::latch all(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ex.submit([&] { all.arrive_and_wait(); }));  // needs 4 at once
  all.wait();
  EXPECT_EQ(ex.stats().threads, 4u);
  // Polls for about a second at most; each extra worker needs 20ms of idleness before it ends. The
  // count must then rest at 1, the value of threads.
  for (int i = 0; i < 500 && ex.stats().threads > 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ex.stats().threads, 1u);
  ASSERT_TRUE(ex.submit([] {}));  // reaps the retired workers
  ex.stop();
  EXPECT_LE(settle_threads(before), before);
}

TEST(Executor, ThrowingTaskIsCountedAndTheWorkerGoesOn) {
  std::vector<std::string> errors;
  std::mutex m;
  Executor ex({.name = "t", .threads = 1, .on_error = [&](std::string_view e) {
                 std::lock_guard lock(m);
                 errors.emplace_back(e);
               }});
  ASSERT_TRUE(ex.submit([] { throw std::runtime_error("boom"); }));
  // An int is not a std::exception, so there is no what() and the report says "unknown exception".
  ASSERT_TRUE(ex.submit([] { throw 7; }));
  std::promise<void> after;
  ASSERT_TRUE(ex.submit([&] { after.set_value(); }));
  // With one worker the tasks run in order, and a failure is reported before the next task is
  // taken. Both errors are therefore recorded when this promise is set.
  after.get_future().get();
  ex.stop();
  EXPECT_EQ(ex.stats().failed, 2u);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"executor t: task failed: boom", "executor t: task failed: unknown exception"}));
}

TEST(Executor, StopFromOwnTaskDoesNotDeadlock) {
  Executor ex({.name = "self", .threads = 2});
  std::promise<void> done;
  ASSERT_TRUE(ex.submit([&] {
    EXPECT_TRUE(ex.on_worker());
    // On a worker, stop() returns without joining; if it waited for alive_ to reach 0, it would
    // wait for its own thread and done would never be set.
    ex.stop(Executor::StopMode::cancel);
    done.set_value();
  }));
  done.get_future().get();
  EXPECT_TRUE(ex.stopped());
  // Called from outside the pool, this one does join, including the worker that asked for the
  // stop.
  ex.stop();
  EXPECT_EQ(ex.stats().threads, 0u);
  EXPECT_FALSE(ex.on_worker());
}

TEST(TaskGroup, RunsOnAGivenExecutorAndReportsUnrunTasks) {
  Executor ex({.name = "tg", .threads = 2});
  {
    TaskGroup g(Ctx(), &ex);
    std::atomic<int> n{0};
    for (int i = 0; i < 10; ++i)
      g.go([&](const Ctx&) -> Status {
        n++;
        return {};
      });
    EXPECT_TRUE(g.wait());
    EXPECT_EQ(n, 10);
  }
  ex.stop();
  // The executor has stopped and accepts nothing, so wait() must return an error instead of
  // success or waiting for a task that will not run.
  TaskGroup late(Ctx(), &ex);
  late.go([](const Ctx&) -> Status { return {}; });
  auto r = late.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(late.ctx().done());  // a task that could not run cancels the group like a failure
}

TEST(TaskGroup, PrivateExecutorRunsTasksThatWaitForEachOther) {
  const auto before = baseline_threads();
  {
    TaskGroup g;
    // The group must run all eight tasks at once: with fewer threads the latch would never open
    // and wait() would not return.
    std::latch meet(8);
    for (int i = 0; i < 8; ++i)
      g.go([&](const Ctx&) -> Status {
        meet.arrive_and_wait();
        return {};
      });
    EXPECT_TRUE(g.wait());
  }
  EXPECT_LE(settle_threads(before), before);
}
