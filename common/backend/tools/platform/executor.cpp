/*
 * Runs queued tasks on a pool of worker threads that grows on demand and shrinks when idle.
 * submit() and try_submit() append to one queue, start another worker if the idle ones cannot
 * cover what waits, and wake a sleeper; worker_loop() pops tasks in order and runs each with the
 * lock released. The queue, the worker list and the counters are all guarded by m_, with two
 * atomics mirroring part of that state for workers that watch without it. An ending worker cannot
 * join itself, so it marks its list entry done, and a later submit or stop() joins the thread.
 */
#include "common/backend/tools/platform/executor.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tools::platform {

namespace {
// Set once by each worker thread as it enters worker_loop(); on_worker() compares it with this, so
// a worker of another executor does not count.
thread_local const Executor* current_executor = nullptr;

void set_thread_name(const std::string& base, std::size_t index) {
  std::string suffix = "-" + std::to_string(index);
  // The base is cut and the number kept, so workers stay distinguishable: "a-long-pool-name" with
  // index 3 becomes "a-long-pool-n-3", 15 characters. pthread_setname_np rejects a longer name
  // outright instead of cutting it.
  std::string name = base.substr(0, 15 - std::min<std::size_t>(15, suffix.size())) + suffix;
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}
}  // namespace

Executor::Executor(Options options) : opt_(std::move(options)) {
  // With threads = 4 and max_threads = 0 the limit becomes 4. With both 0 it becomes 1 on the next
  // line, so no worker starts here but the first submit may start one.
  if (opt_.max_threads < opt_.threads) opt_.max_threads = opt_.threads;
  if (opt_.max_threads == 0) opt_.max_threads = 1;
  if (opt_.queue_capacity == 0) opt_.queue_capacity = 1;
  if (opt_.name.empty()) opt_.name = "exec";
  std::lock_guard lock(m_);
  for (std::size_t i = 0; i < opt_.threads; ++i) (void)start_worker_locked();
}

Executor::~Executor() {
  // stop() returns without joining when it is called on a worker, so going on would destroy the
  // members while this thread still uses them.
  if (on_worker()) {
    std::fprintf(stderr, "executor %s destroyed by its own task\n", opt_.name.c_str());
    std::abort();
  }
  stop(StopMode::drain);
}

bool Executor::on_worker() const { return current_executor == this; }

bool Executor::stopped() const {
  std::lock_guard lock(m_);
  return stopping_;
}

bool Executor::start_worker_locked() {
  // The entry comes first because the thread needs its iterator; list iterators stay valid while
  // other workers are added or erased. alive_ is also raised beforehand and taken back if the
  // thread cannot start.
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  std::size_t index = next_index_++;
  ++alive_;
  try {
    it->thread = std::thread([this, it, index] { worker_loop(it, index); });
    return true;
  } catch (const std::system_error&) {
    // No thread to be had (a thread limit): the workers that exist carry on with the queue.
    --alive_;
    workers_.erase(it);
    return false;
  }
}

// Only moves the finished threads' handles out. The caller joins them after releasing m_, so
// nobody waits for a thread's exit with the lock held.
void Executor::reap_locked(std::list<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Runs on the worker without m_, so several workers may be inside on_error at once. If the
// callback throws, the line goes to stderr instead.
void Executor::report(std::string_view what) {
  std::string line = "executor " + opt_.name + ": task failed: " + std::string(what);
  if (opt_.on_error) {
    try {
      opt_.on_error(line);
      return;
    } catch (...) {}
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Watches the queue for up to opt_.spin without the lock. Called and returns with the lock held; true when
// a task waits (or the executor stops), false when the watch ended with nothing to do.
bool Executor::spin_for_task(std::unique_lock<std::mutex>& lock) {
  ++spinning_;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + opt_.spin;
  bool seen = false;
  for (unsigned i = 1;; ++i) {
    // The hints only end the watch. Another worker may take the task first; worker_loop() then
    // finds the queue empty and starts its idle phase again.
    if (queued_hint_.load(std::memory_order_acquire) > 0 || stop_hint_.load(std::memory_order_relaxed)) {
      seen = true;
      break;
    }
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
    // The atomics are read every round, the clock only every 64th, and every 1024th gives up the
    // processor.
    if ((i & 63) == 0) {
      if (std::chrono::steady_clock::now() >= until) break;
      if ((i & 1023) == 0) std::this_thread::yield();  // a loaded machine's other threads get their turn
    }
  }
  lock.lock();
  // Under the lock: a submit that counted this worker as watching has queued its task by now, so the
  // queue is checked once more before this worker may sleep.
  --spinning_;
  return seen || stopping_ || !queue_.empty();
}

// A task was queued: wake a sleeping worker unless the watching ones will take every waiting task.
void Executor::wake_locked() {
  // Watching workers are counted in idle_ too, so idle_ > spinning_ means that somebody sleeps.
  // With 3 idle and 1 watching, one queued task wakes nobody and a second one wakes a sleeper.
  if (idle_ > spinning_ && queue_.size() > spinning_) not_empty_.notify_one();
}

void Executor::worker_loop(std::list<Worker>::iterator self, std::size_t index) {
  current_executor = this;
  set_thread_name(opt_.name, index);
  std::unique_lock lock(m_);
  for (;;) {
    // The queue is tested before stopping_, so after stop(drain) the workers leave only once it is
    // empty.
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      if (opt_.spin.count() > 0 && spinning_ < opt_.max_spinning && spin_for_task(lock)) {
        --idle_;
        continue;
      }
      auto ready = [&] { return stopping_ || !queue_.empty(); };
      bool got = true;
      if (alive_ > opt_.threads) {
        got = not_empty_.wait_for(lock, opt_.idle_timeout, ready);
      } else {
        not_empty_.wait(lock, ready);
      }
      --idle_;
      // alive_ is read again because other extras may have ended during the wait. With threads = 1
      // and four workers timing out together, three leave and the fourth sees alive_ == 1 and
      // stays.
      if (!got && alive_ > opt_.threads) break;  // an extra worker with nothing to do ends
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_hint_.store(queue_.size(), std::memory_order_release);
    if (waiting_room_ > 0) not_full_.notify_one();  // the any-lock variable is costly to notify for nothing
    ++running_;
    lock.unlock();
    std::string failure;
    bool threw = false;
    try {
      task();
    } catch (const std::exception& e) {
      threw = true;
      failure = e.what();
    } catch (...) {
      threw = true;
      failure = "unknown exception";
    }
    try {
      task = nullptr;  // the task's captures die outside the lock
    } catch (...) {}
    if (threw) report(failure);
    lock.lock();
    --running_;
    ++counts_.completed;
    if (threw) ++counts_.failed;
  }
  // Still under m_, so stop() cannot see alive_ == 0 before done is set and this worker has
  // finished with its list entry.
  --alive_;
  self->done = true;
  idle_all_.notify_all();
}

Status Executor::submit(Task task, const Ctx& ctx) {
  // These outlive the locked block on purpose: destroying a task runs its captures' destructors,
  // which may call back into this executor and would deadlock on m_.
  std::list<std::thread> reaped;
  Task dropped, unrun;
  bool refused = false;
  {
    std::unique_lock lock(m_);
    if (stopping_) {
      ++counts_.rejected;
      return fail("executor " + opt_.name + " stopped");
    }
    if (queue_.size() >= opt_.queue_capacity) {
      switch (opt_.overflow) {
        case Overflow::reject: ++counts_.rejected; return fail("executor " + opt_.name + " queue full");
        case Overflow::drop_oldest:
          dropped = std::move(queue_.front());
          queue_.pop_front();
          queued_hint_.store(queue_.size(), std::memory_order_release);
          ++counts_.dropped;
          break;
        case Overflow::block: {
          auto room = [&] { return stopping_ || queue_.size() < opt_.queue_capacity; };
          ++waiting_room_;
          while (!room() && !ctx.done()) ctx.wait_for(lock, not_full_, std::chrono::hours(24), room);
          --waiting_room_;
          // room() is also true on a stop, so stopping_ must be checked first. After that, no room
          // can only mean that the Ctx ended; if room appeared as the Ctx ended, the task is still
          // queued.
          if (stopping_) {
            ++counts_.rejected;
            return fail("executor " + opt_.name + " stopped");
          }
          if (!room()) {
            ++counts_.rejected;
            return fail(*ctx.err());
          }
          break;
        }
      }
    }
    queue_.push_back(std::move(task));
    queued_hint_.store(queue_.size(), std::memory_order_release);
    ++counts_.submitted;
    // The new task is already in the queue. A worker that was notified but has not yet woken still
    // counts as idle, so the queue length is compared: with 1 idle, a first task starts no thread,
    // a second one does.
    if (queue_.size() > idle_ && alive_ < opt_.max_threads) {
      reap_locked(reaped);
      if (!start_worker_locked() && alive_ == 0) {
        // Nobody would ever run it: refuse the task instead of keeping it.
        unrun = std::move(queue_.back());
        queue_.pop_back();
        queued_hint_.store(queue_.size(), std::memory_order_release);
        --counts_.submitted;
        ++counts_.rejected;
        refused = true;
      }
    }
    wake_locked();
  }
  for (auto& t : reaped) t.join();
  if (refused) return fail("executor " + opt_.name + " cannot start a worker");
  return {};
}

bool Executor::try_submit(Task task) {
  std::list<std::thread> reaped;
  Task unrun;
  bool refused = false;
  {
    std::lock_guard lock(m_);
    if (stopping_ || queue_.size() >= opt_.queue_capacity) {
      ++counts_.rejected;
      return false;
    }
    queue_.push_back(std::move(task));
    queued_hint_.store(queue_.size(), std::memory_order_release);
    ++counts_.submitted;
    if (queue_.size() > idle_ && alive_ < opt_.max_threads) {
      reap_locked(reaped);
      if (!start_worker_locked() && alive_ == 0) {
        // m_ has been held since the push, so the back of the queue is still this task. Its
        // submitted count is taken back and it counts as rejected only.
        unrun = std::move(queue_.back());
        queue_.pop_back();
        queued_hint_.store(queue_.size(), std::memory_order_release);
        --counts_.submitted;
        ++counts_.rejected;
        refused = true;
      }
    }
    wake_locked();
  }
  for (auto& t : reaped) t.join();
  return !refused;
}

void Executor::stop(StopMode mode) {
  std::deque<Task> discarded;
  {
    std::lock_guard lock(m_);
    // Changed under m_, so no waiter can test its condition, miss the change and then sleep
    // through the notifications below.
    stopping_ = true;
    stop_hint_.store(true, std::memory_order_relaxed);
    if (mode == StopMode::cancel) {
      discarded.swap(queue_);
      queued_hint_.store(0, std::memory_order_release);
      counts_.cancelled += discarded.size();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  // Stop callbacks run on this thread inside request_stop(), and the discarded tasks die right
  // after it; both happen with m_ released so that they may use the executor.
  stop_source_.request_stop();
  discarded.clear();
  if (on_worker()) return;
  std::lock_guard join_lock(join_m_);
  std::list<std::thread> threads;
  {
    std::unique_lock lock(m_);
    // Each worker holds an iterator into workers_, so the list may be cleared only when none is
    // alive. No new one can appear, because submits are refused once stopping_ is set.
    idle_all_.wait(lock, [&] { return alive_ == 0; });
    for (auto& w : workers_) threads.push_back(std::move(w.thread));
    workers_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

Executor::Stats Executor::stats() const {
  std::lock_guard lock(m_);
  // The live figures are filled in under the same lock as the copied counters, so the snapshot is
  // consistent.
  Stats s = counts_;
  s.threads = alive_;
  s.idle = idle_;
  s.queued = queue_.size();
  s.running = running_;
  return s;
}

}  // namespace tools::platform
