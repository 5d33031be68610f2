#pragma once
// A group of tasks sharing one context: the first task that fails (or throws) cancels the context of all
// the others; wait() joins them all and returns that first error.

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"

namespace tools::platform {

class TaskGroup {
 public:
  explicit TaskGroup(const Ctx& parent = Ctx());
  ~TaskGroup();  // waits for the tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled on the first failure or by cancel().
  const Ctx& ctx() const { return ctx_; }
  void go(std::function<Status(const Ctx&)> task);
  void cancel() { cancel_(); }
  Status wait();

 private:
  void record(Error e);
  Ctx ctx_;
  std::function<void()> cancel_;
  std::mutex m_;
  std::optional<Error> first_;
  std::vector<std::jthread> threads_;
};

}  // namespace tools::platform
