// Short tasks on the executor next to the habit it replaces (a thread started per task) and next to a
// bare mutex-and-condition-variable queue with the same number of workers, measured in the same run.
// Prints tasks per second and the ratios at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/platform/executor.hpp"

using tools::platform::Executor;

namespace {

constexpr int kTasks = 20000;
constexpr int kWorkers = 4;
// Latest rate per benchmark name. main() looks these up by the same strings that are passed to
// record(), so a renamed benchmark must change in both places.
std::map<std::string, double> g_rate;
std::map<std::string, std::pair<double, int>> g_total;  // seconds and runs, over every iteration

// A few hundred nanoseconds of work, like a small handler.
void work(std::atomic<uint64_t>& sink) {
  // Seeding from sink and adding the low bit back makes the loop's result observable, which keeps
  // the optimiser from dropping the loop.
  uint64_t x = sink.load(std::memory_order_relaxed);
  for (int i = 0; i < 200; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  sink.fetch_add(x & 1, std::memory_order_relaxed);
}

void record(benchmark::State& st, const char* name, double secs) {
  auto& [total, runs] = g_total[name];
  total += secs;
  ++runs;
  double rate = kTasks * runs / total;
  st.counters["tasks/s"] = rate;
  g_rate[name] = rate;
}

void BM_Executor(benchmark::State& st) {
  std::atomic<uint64_t> sink{0};
  for (auto _ : st) {
    // Built before the clock starts, so construction is not timed. The stop() below falls inside
    // the timed span.
    Executor ex({.name = "bench", .threads = kWorkers, .queue_capacity = 4096});
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) (void)ex.submit([&] { work(sink); });
    ex.stop();
    record(st, "executor", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_ThreadPerTask(benchmark::State& st) {
  std::atomic<uint64_t> sink{0};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> batch;
    for (int i = 0; i < kTasks; ++i) {
      batch.emplace_back([&] { work(sink); });
      // 20000 tasks make 312 full batches of 64; the remaining 32 threads are joined after the
      // loop.
      if (batch.size() == 64) {  // bounded like a careful caller would
        for (auto& t : batch) t.join();
        batch.clear();
      }
    }
    for (auto& t : batch) t.join();
    record(st, "thread per task", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_BareQueue(benchmark::State& st) {
  std::atomic<uint64_t> sink{0};
  for (auto _ : st) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool done = false;
    std::vector<std::thread> ws;
    for (int w = 0; w < kWorkers; ++w) {
      ws.emplace_back([&] {
        // The lock is held for the whole loop except while a task runs, so the queue is only
        // touched under it.
        std::unique_lock l(m);
        for (;;) {
          cv.wait(l, [&] { return done || !q.empty(); });
          // Reached with an empty queue only once done is set, so queued tasks are drained before
          // a worker leaves.
          if (q.empty()) return;
          auto f = std::move(q.front());
          q.pop_front();
          // Without this unlock the tasks would run one at a time.
          l.unlock();
          f();
          l.lock();
        }
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) {
      std::lock_guard l(m);
      q.emplace_back([&] { work(sink); });
      cv.notify_one();
    }
    {
      // Setting done under the mutex stops a worker from missing the wake-up between testing its
      // condition and going to sleep.
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    }
    // The workers use m, cv and q by reference, so they must end before this iteration's locals
    // go.
    for (auto& t : ws) t.join();
    record(st, "bare queue", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace

// Real time is used because the work happens on other threads, whose CPU time the main thread's
// clock would not show.
BENCHMARK(BM_ThreadPerTask)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareQueue)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Executor)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter on the command line can leave some of these out; the ratios are printed
  // only when all three rates exist.
  if (g_rate.count("executor") && g_rate.count("thread per task") && g_rate.count("bare queue")) {
    std::printf(
        "executor: %.0f tasks/s; thread per task: %.0f tasks/s (ratio %.2f); bare queue: %.0f tasks/s (ratio %.2f)\n",
        g_rate["executor"], g_rate["thread per task"], g_rate["executor"] / g_rate["thread per task"],
        g_rate["bare queue"], g_rate["executor"] / g_rate["bare queue"]);
  }
  return 0;
}
