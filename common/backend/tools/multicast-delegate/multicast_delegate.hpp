#pragma once
// A list of functions that are all called with the same argument; Broadcast runs them in parallel and
// returns one result per function, in the order in which they finish.
//
//   MultiCastDelegate<Params, Entity> d;
//   d.Bind([](const Params& p) { return look_up(p); });
//   std::vector<Entity> all = d.Broadcast(params);
//
// Bind runs during start-up only (no lock); Broadcast may run on many threads at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/backend/tools/platform/blocking_queue.hpp"

namespace tools::multicast_delegate {

// Runs a task somewhere (a thread pool, say). It must run every task it is given.
using Executor = std::function<void(std::function<void()>)>;

template <class Arg, class R>
class MultiCastDelegate {
 public:
  using Func = std::function<R(const Arg&)>;

  // Without an executor every bound function of a broadcast gets its own thread.
  explicit MultiCastDelegate(Executor executor = {}) : executor_(std::move(executor)) {}

  void Bind(Func f) { events_.push_back(std::move(f)); }
  std::size_t size() const { return events_.size(); }

  // No result when nothing is bound; otherwise exactly one per function (a function that throws gives
  // a value-initialised result, so the caller always gets them all).
  std::vector<R> Broadcast(const Arg& arg) const {
    std::vector<R> results;
    const std::size_t n = events_.size();
    if (n == 0) return results;
    results.reserve(n);
    // Shared with the tasks, so a task that finishes after the last result was taken touches nothing
    // that is gone.
    auto queue = std::make_shared<tools::platform::BlockingQueue<R>>(n);
    auto shared_arg = std::make_shared<const Arg>(arg);
    std::vector<std::jthread> threads;
    if (!executor_) threads.reserve(n);
    for (const auto& f : events_) {
      auto task = [f, queue, shared_arg] {
        R r{};
        try {
          r = f(*shared_arg);
        } catch (...) {}
        queue->push(std::move(r));
      };
      if (executor_) {
        executor_(std::move(task));
      } else {
        threads.emplace_back(std::move(task));
      }
    }
    while (results.size() < n) {
      auto r = queue->pop();
      if (!r) break;
      results.push_back(std::move(*r));
    }
    queue->close();
    return results;
  }

 private:
  Executor executor_;
  std::vector<Func> events_;
};

}  // namespace tools::multicast_delegate
