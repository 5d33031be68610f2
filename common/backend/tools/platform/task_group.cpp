/*
 * Runs tasks on an executor under one cancellable context. go() counts a task in pending_ before
 * handing it over, and a guard that travels with it lowers the count when the closure is
 * destroyed. Failures go through record(), which keeps the first error and cancels the context,
 * while wait() sleeps until the count is zero.
 */
#include "common/backend/tools/platform/task_group.hpp"

#include <exception>
#include <limits>
#include <utility>

namespace tools::platform {

TaskGroup::TaskGroup(const Ctx& parent, Executor* executor, std::string name) : executor_(executor) {
  auto [c, cancel] = parent.with_cancel();
  ctx_ = c;
  cancel_ = cancel;
  if (!executor_) {
    own_ = std::make_unique<Executor>(Executor::Options{
        .name = std::move(name),
        .threads = 0,
        .max_threads = std::numeric_limits<std::size_t>::max(),
        .queue_capacity = std::numeric_limits<std::size_t>::max(),
    });
    executor_ = own_.get();
  }
}

TaskGroup::~TaskGroup() {
  (void)wait();
  own_.reset();  // joins the private workers
}

void TaskGroup::record(Error e) {
  {
    std::lock_guard lock(m_);
    if (!first_) first_ = std::move(e);
  }
  // Called after m_ is released, so whatever the cancellation sets off can call back into the
  // group without deadlock.
  cancel_();
}

void TaskGroup::finish_one() {
  std::lock_guard lock(m_);
  if (--pending_ == 0) done_.notify_all();
}

void TaskGroup::go(std::function<Status(const Ctx&)> task) {
  {
    std::lock_guard lock(m_);
    // Counted before the submit: a fast worker could otherwise finish first and take the unsigned
    // count below zero.
    ++pending_;
  }
  // The guard finishes the task even when the executor discards it unrun (that counts as a failure).
  struct Finish {
    TaskGroup* g;
    bool armed = true;
    bool ran = false;
    explicit Finish(TaskGroup* group) : g(group) {}
    // The moved-from guard is disarmed, so a task lowers the count once however often its closure
    // is moved.
    Finish(Finish&& o) noexcept : g(o.g), armed(std::exchange(o.armed, false)), ran(o.ran) {}
    ~Finish() {
      if (!armed) return;
      // Recorded before finish_one(), so the error is in place when wait() wakes.
      if (!ran) g->record(Error("task discarded before it ran"));
      g->finish_one();
    }
  };
  auto s = executor_->submit(
      [this, task = std::move(task), fin = Finish(this)]() mutable {
        fin.ran = true;
        try {
          if (auto r = task(ctx_); !r) record(r.error());
        } catch (const std::exception& ex) {
          record(Error(std::string("task panicked: ") + ex.what()));
        } catch (...) {
          record(Error("task panicked"));
        }
      },
      ctx_);
  if (!s) record(s.error());
}

Status TaskGroup::wait() {
  std::unique_lock lock(m_);
  done_.wait(lock, [&] { return pending_ == 0; });
  if (first_) return std::unexpected(*first_);
  return {};
}

}  // namespace tools::platform
