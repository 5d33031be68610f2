#pragma once
// One thread that runs timed callbacks: after a delay, or every period. Callbacks run on the timer thread
// and must be short (hand longer work to a task). A component takes the service it is given: the
// service kit's Runtime owns one per process, a test makes its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tools::platform {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  TimerService();
  ~TimerService();  // cancels everything and joins the thread
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  Id after(Clock::duration delay, std::function<void()> fn);
  Id every(Clock::duration period, std::function<void()> fn);
  // Cancelled timers never run again; a callback already running finishes.
  void cancel(Id id);
  std::size_t pending() const;

 private:
  struct Item {
    std::function<void()> fn;
    Clock::duration period{};  // zero: once
    Clock::time_point due;
  };
  void loop(std::stop_token st);
  Id add(Clock::duration delay, Clock::duration period, std::function<void()> fn);

  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::map<Id, Item> items_;
  std::set<std::pair<Clock::time_point, Id>> order_;
  Id next_ = 1;
  std::jthread thread_;
};

}  // namespace tools::platform
