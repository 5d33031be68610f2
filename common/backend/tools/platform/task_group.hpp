#pragma once
// A group of tasks sharing one context: the first task that fails (or throws) cancels the context of all
// the others; wait() waits for them all and returns that first error.
//
//   TaskGroup g(ctx);                    // tasks run on a private executor named "group", one worker each
//   TaskGroup h(ctx, &pool);             // or on an executor the caller owns
//   g.go([&](const Ctx& c) -> Status { return fetch(c, a); });
//   g.go([&](const Ctx& c) -> Status { return fetch(c, b); });
//   if (auto s = g.wait(); !s) return fail_wrap(s.error(), "...");
//
// Rules: a task that cannot be queued (the executor stopped, its queue full under `reject`) counts as a
// failed task with that error. On a shared executor the tasks of a group must not wait for each other
// (they could all be queued behind one another); the private executor starts a worker per waiting task.
// The destructor waits for the tasks.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace tools::platform {

class TaskGroup {
 public:
  explicit TaskGroup(const Ctx& parent = Ctx(), Executor* executor = nullptr, std::string name = "group");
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
  void finish_one();
  Ctx ctx_;
  std::function<void()> cancel_;
  std::mutex m_;
  std::condition_variable done_;
  std::size_t pending_ = 0;
  std::optional<Error> first_;
  std::unique_ptr<Executor> own_;
  Executor* executor_;
};

}  // namespace tools::platform
