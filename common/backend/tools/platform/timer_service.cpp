/*
 * Keeps timers in two structures under m_: items_ by id, and order_ sorted by due time, so the
 * next timer is its first entry. add() and cancel() change both together, and loop() sleeps until
 * the first entry is due, then runs its callback with the lock released.
 */
#include "common/backend/tools/platform/timer_service.hpp"

#include <cstdio>
#include <exception>

namespace tools::platform {

TimerService::TimerService() : thread_([this](std::stop_token st) { loop(st); }) {}

TimerService::~TimerService() {
  thread_.request_stop();
  cv_.notify_all();
}

TimerService::Id TimerService::add(Clock::duration delay, Clock::duration period, std::function<void()> fn) {
  std::lock_guard l(m_);
  Id id = next_++;
  auto due = Clock::now() + delay;
  items_[id] = Item{std::move(fn), period, due};
  order_.insert({due, id});
  cv_.notify_all();
  return id;
}

TimerService::Id TimerService::after(Clock::duration delay, std::function<void()> fn) {
  return add(delay, Clock::duration::zero(), std::move(fn));
}

TimerService::Id TimerService::every(Clock::duration period, std::function<void()> fn) {
  // loop() takes a zero period to mean once, so a repeating timer gets at least 1 ms.
  if (period <= Clock::duration::zero()) period = std::chrono::milliseconds(1);
  return add(period, period, std::move(fn));
}

void TimerService::cancel(Id id) {
  std::lock_guard l(m_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  // Found by its exact key, so Item::due must always match the entry in order_.
  order_.erase({it->second.due, id});
  items_.erase(it);
}

std::size_t TimerService::pending() const {
  std::lock_guard l(m_);
  return items_.size();
}

void TimerService::loop(std::stop_token st) {
  std::unique_lock l(m_);
  while (!st.stop_requested()) {
    if (order_.empty()) {
      cv_.wait(l, st, [&] { return !order_.empty(); });
      continue;
    }
    auto [due, id] = *order_.begin();
    if (Clock::now() < due) {
      cv_.wait_until(l, st, due, [&] { return !order_.empty() && order_.begin()->first < due; });
      continue;
    }
    order_.erase(order_.begin());
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    // A copy, because cancel() may erase the item while the callback runs unlocked.
    std::function<void()> fn = it->second.fn;
    if (it->second.period > Clock::duration::zero()) {
      it->second.due = due + it->second.period;
      // Missed runs are dropped, not caught up: with a period of 10 ms, due at 100 and now 135,
      // 110 is past, so the next run is at 145.
      if (it->second.due < Clock::now()) it->second.due = Clock::now() + it->second.period;
      // Queued again before the callback runs, so a callback can cancel its own timer.
      order_.insert({it->second.due, id});
    } else {
      items_.erase(it);
    }
    l.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "timer callback failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "timer callback failed\n");
    }
    l.lock();
  }
}

}  // namespace tools::platform
