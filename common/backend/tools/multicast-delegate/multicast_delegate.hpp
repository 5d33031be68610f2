#pragma once
// A list of functions that are all called with the same argument; Broadcast runs them in parallel and
// returns one result per function, in the order in which they finish.
//
//   MultiCastDelegate<Params, Entity> d(&pool);   // on an executor its owner hands in
//   d.Bind([](const Params& p) { return look_up(p); });
//   std::vector<Entity> all = d.Broadcast(params);
//
// Rules
// - Bind runs during start-up only (no lock); Broadcast may run on many threads at once.
// - The functions run on the executor given to the constructor, which must outlive the delegate's
//   broadcasts. Without one the delegate owns a private executor named "multicast" (no worker at rest,
//   up to kPrivateThreads at once, the rest queued).
// - A function that throws, or one the executor refuses (stopped, queue full under `reject`), gives a
//   value-initialised result, so the caller always gets one result per function.
// - A function must not wait for another function of the same broadcast: on a small executor they may be
//   queued behind one another.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace tools::multicast_delegate {

inline constexpr std::size_t kPrivateThreads = 8;

template <class Arg, class R>
class MultiCastDelegate {
 public:
  using Func = std::function<R(const Arg&)>;

  explicit MultiCastDelegate(tools::platform::Executor* executor = nullptr) : executor_(executor) {
    if (!executor_) {
      own_ = std::make_unique<tools::platform::Executor>(tools::platform::Executor::Options{
          .name = "multicast", .threads = 0, .max_threads = kPrivateThreads, .queue_capacity = 1024});
      executor_ = own_.get();
    }
  }

  void Bind(Func f) { events_.push_back(std::move(f)); }
  std::size_t size() const { return events_.size(); }

  // No result when nothing is bound; otherwise exactly one per function.
  std::vector<R> Broadcast(const Arg& arg) const {
    std::vector<R> results;
    const std::size_t n = events_.size();
    if (n == 0) return results;
    results.reserve(n);
    // Shared with the tasks, so a task that finishes after the last result was taken touches nothing
    // that is gone.
    auto queue = std::make_shared<tools::platform::BlockingQueue<R>>(n);
    auto shared_arg = std::make_shared<const Arg>(arg);
    for (const auto& f : events_) {
      // A task the executor refuses or discards unrun still answers, when its slot goes.
      auto slot = std::make_shared<Slot>(queue);
      (void)executor_->submit([f, slot, shared_arg] {
        R r{};
        try {
          r = f(*shared_arg);
        } catch (...) {}
        slot->answered = true;
        slot->queue->push(std::move(r));
      });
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
  struct Slot {
    explicit Slot(std::shared_ptr<tools::platform::BlockingQueue<R>> q) : queue(std::move(q)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (!answered) queue->push(R{});
    }
    std::shared_ptr<tools::platform::BlockingQueue<R>> queue;
    bool answered = false;
  };

  std::unique_ptr<tools::platform::Executor> own_;
  tools::platform::Executor* executor_;
  std::vector<Func> events_;
};

}  // namespace tools::multicast_delegate
