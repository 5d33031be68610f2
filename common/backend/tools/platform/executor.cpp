#include "common/backend/tools/platform/executor.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tools::platform {

namespace {
thread_local const Executor* current_executor = nullptr;

void set_thread_name(const std::string& base, std::size_t index) {
  std::string suffix = "-" + std::to_string(index);
  std::string name = base.substr(0, 15 - std::min<std::size_t>(15, suffix.size())) + suffix;
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}
}  // namespace

Executor::Executor(Options options) : opt_(std::move(options)) {
  if (opt_.max_threads < opt_.threads) opt_.max_threads = opt_.threads;
  if (opt_.max_threads == 0) opt_.max_threads = 1;
  if (opt_.queue_capacity == 0) opt_.queue_capacity = 1;
  if (opt_.name.empty()) opt_.name = "exec";
  std::lock_guard lock(m_);
  for (std::size_t i = 0; i < opt_.threads; ++i) start_worker_locked();
}

Executor::~Executor() {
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

void Executor::start_worker_locked() {
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  std::size_t index = next_index_++;
  ++alive_;
  try {
    it->thread = std::thread([this, it, index] { worker_loop(it, index); });
  } catch (const std::system_error& e) {
    // No thread to be had (a thread limit): the workers that exist carry on with the queue.
    --alive_;
    workers_.erase(it);
    if (alive_ == 0 && !queue_.empty()) {
      // Nothing would ever run what is queued; say so loudly.
      std::string what = "executor " + opt_.name + " cannot start a worker: " + e.what();
      std::fprintf(stderr, "%s\n", what.c_str());
    }
  }
}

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

void Executor::report(std::string_view what) {
  std::string line = "executor " + opt_.name + ": task failed: " + std::string(what);
  if (opt_.on_error) {
    try {
      opt_.on_error(line);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Executor::worker_loop(std::list<Worker>::iterator self, std::size_t index) {
  current_executor = this;
  set_thread_name(opt_.name, index);
  std::unique_lock lock(m_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      auto ready = [&] { return stopping_ || !queue_.empty(); };
      bool got = true;
      if (alive_ > opt_.threads) {
        got = not_empty_.wait_for(lock, opt_.idle_timeout, ready);
      } else {
        not_empty_.wait(lock, ready);
      }
      --idle_;
      if (!got && alive_ > opt_.threads) break;  // an extra worker with nothing to do ends
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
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
    } catch (...) {
    }
    if (threw) report(failure);
    lock.lock();
    --running_;
    ++counts_.completed;
    if (threw) ++counts_.failed;
  }
  --alive_;
  self->done = true;
  idle_all_.notify_all();
}

Status Executor::submit(Task task, const Ctx& ctx) {
  std::list<std::thread> reaped;
  Task dropped;
  {
    std::unique_lock lock(m_);
    if (stopping_) {
      ++counts_.rejected;
      return fail("executor " + opt_.name + " stopped");
    }
    if (queue_.size() >= opt_.queue_capacity) {
      switch (opt_.overflow) {
        case Overflow::reject:
          ++counts_.rejected;
          return fail("executor " + opt_.name + " queue full");
        case Overflow::drop_oldest:
          dropped = std::move(queue_.front());
          queue_.pop_front();
          ++counts_.dropped;
          break;
        case Overflow::block: {
          auto room = [&] { return stopping_ || queue_.size() < opt_.queue_capacity; };
          while (!room() && !ctx.done()) ctx.wait_for(lock, not_full_, std::chrono::hours(24), room);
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
    ++counts_.submitted;
    if (queue_.size() > idle_ && alive_ < opt_.max_threads) {
      reap_locked(reaped);
      start_worker_locked();
    }
    not_empty_.notify_one();
  }
  for (auto& t : reaped) t.join();
  return {};
}

bool Executor::try_submit(Task task) {
  std::list<std::thread> reaped;
  {
    std::lock_guard lock(m_);
    if (stopping_ || queue_.size() >= opt_.queue_capacity) {
      ++counts_.rejected;
      return false;
    }
    queue_.push_back(std::move(task));
    ++counts_.submitted;
    if (queue_.size() > idle_ && alive_ < opt_.max_threads) {
      reap_locked(reaped);
      start_worker_locked();
    }
    not_empty_.notify_one();
  }
  for (auto& t : reaped) t.join();
  return true;
}

void Executor::stop(StopMode mode) {
  std::deque<Task> discarded;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    if (mode == StopMode::cancel) {
      discarded.swap(queue_);
      counts_.cancelled += discarded.size();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  stop_source_.request_stop();
  discarded.clear();
  if (on_worker()) return;
  std::list<std::thread> threads;
  {
    std::unique_lock lock(m_);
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
  Stats s = counts_;
  s.threads = alive_;
  s.idle = idle_;
  s.queued = queue_.size();
  s.running = running_;
  return s;
}

}  // namespace tools::platform
