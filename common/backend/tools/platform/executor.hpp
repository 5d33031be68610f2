#pragma once
// Executor: a named pool of worker threads in front of a bounded queue of tasks. Background work in the
// toolkit runs on one of these: no thread per item of work, no detached thread.
//
//   Executor pool({.name = "rpc", .threads = 2, .max_threads = 64, .queue_capacity = 1024});
//   if (auto s = pool.submit([&] { handle(call); }, ctx); !s) return fail_wrap(s.error(), "...");
//   bool queued = pool.try_submit([] { ... });      // never blocks: false when full or stopped
//   // a long-running task (a loop) watches the executor's stop token:
//   pool.submit([&, st = pool.stop_token()] { while (!st.stop_requested()) serve_one(); });
//   pool.stop(Executor::StopMode::drain);           // runs what is queued, then joins every worker
//   Executor::Stats s = pool.stats();              // counts for metrics
//
// Rules
// - Workers are named "<name>-<n>" (cut to the kernel's 15 characters), so top, gdb and /proc show them.
// - `threads` workers start at once; more start on demand, up to `max_threads`, when a task arrives and no
//   worker is idle. A worker above `threads` that stays idle for `idle_timeout` ends.
// - At most `queue_capacity` tasks wait. When the queue is full, `overflow` decides: `block` waits for room
//   (until the Ctx ends or the executor stops), `reject` fails at once, `drop_oldest` discards the oldest
//   waiting task (counted in `dropped`) and queues the new one.
// - stop() fires stop_token() first (loops end), then `drain` runs every task already queued while
//   `cancel` discards them (counted in `cancelled`; a discarded task is destroyed unrun, so a promise it
//   holds reports broken_promise). stop() is idempotent, joins every worker before it returns, and
//   submit() fails afterwards. The destructor calls stop(drain).
// - stop() called from one of the executor's own tasks only requests the stop (a thread cannot join
//   itself); the owner's stop() or the destructor joins. Destroying an executor from its own task aborts.
// - A task that submits to its own executor under `block` may wait for room only its own worker can make:
//   use try_submit() there, or another executor.
// - `spin` > 0: a worker that runs out of tasks first watches the queue for up to that long before it
//   sleeps, at most `max_spinning` workers at a time, and a submit that a watching worker will pick up wakes
//   nobody. A busy server then hands tasks over without a sleep and a wake-up per task, and an idle one
//   costs nothing after the spin (no worker spins for ever).
// - A task that throws is counted in `failed` and reported through `on_error` (default: one line on
//   stderr); the worker goes on. No exception leaves a worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::platform {

class Executor {
 public:
  using Task = std::move_only_function<void()>;
  enum class Overflow { block, reject, drop_oldest };
  enum class StopMode { drain, cancel };

  struct Options {
    std::string name = "exec";
    std::size_t threads = 1;      // started at once and kept
    std::size_t max_threads = 0;  // 0: same as threads
    std::size_t queue_capacity = 1024;
    Overflow overflow = Overflow::block;
    std::chrono::milliseconds idle_timeout{30'000};       // for workers above `threads`
    std::chrono::microseconds spin{0};                    // how long an idle worker watches before sleeping
    std::size_t max_spinning = 1;                         // workers watching at one time
    std::function<void(std::string_view)> on_error = {};  // a task threw; default: stderr
  };

  struct Stats {
    std::size_t threads = 0;  // workers alive
    std::size_t idle = 0;     // workers waiting for a task (sleeping or watching the queue)
    std::size_t queued = 0;   // tasks waiting for a worker
    std::size_t running = 0;  // tasks being run
    uint64_t submitted = 0;   // accepted into the queue
    uint64_t completed = 0;   // ran to the end (including the ones that threw)
    uint64_t failed = 0;      // threw
    uint64_t rejected = 0;    // refused: full (reject), stopped, or the Ctx ended while waiting for room
    uint64_t dropped = 0;     // discarded by drop_oldest
    uint64_t cancelled = 0;   // discarded by stop(cancel)
  };

  explicit Executor(Options options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a task. Errors: "executor <name> stopped", "executor <name> queue full" (reject),
  // "executor <name> cannot start a worker" (no thread could be made and none runs), or the Ctx's own
  // error when it ends while waiting for room (block).
  Status submit(Task task, const Ctx& ctx = Ctx());
  // Never blocks: false when the queue is full (whatever the overflow policy) or the executor stopped.
  bool try_submit(Task task);

  void stop(StopMode mode = StopMode::drain);
  // Fires when stop() begins.
  std::stop_token stop_token() const { return stop_source_.get_token(); }
  bool stopped() const;
  // True on a worker of this executor.
  bool on_worker() const;

  Stats stats() const;
  const std::string& name() const { return opt_.name; }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void worker_loop(std::list<Worker>::iterator self, std::size_t index);
  bool start_worker_locked();
  void reap_locked(std::list<std::thread>& out);
  void report(std::string_view what);
  bool spin_for_task(std::unique_lock<std::mutex>& lock);
  void wake_locked();

  Options opt_;
  mutable std::mutex m_;
  std::mutex join_m_;  // one stop() joins at a time; a second waits until the workers are gone
  std::condition_variable not_empty_;
  std::condition_variable_any not_full_;
  std::condition_variable idle_all_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  std::size_t alive_ = 0, idle_ = 0, running_ = 0, next_index_ = 0, waiting_room_ = 0;
  std::size_t spinning_ = 0;                 // workers watching the queue (under m_)
  std::atomic<std::size_t> queued_hint_{0};  // queue_.size(), read by watching workers without m_
  std::atomic<bool> stop_hint_{false};
  bool stopping_ = false;
  bool cancel_queued_ = false;
  Stats counts_;
  std::stop_source stop_source_;
};

}  // namespace tools::platform
