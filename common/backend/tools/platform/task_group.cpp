#include "common/backend/tools/platform/task_group.hpp"

#include <exception>

namespace tools::platform {

TaskGroup::TaskGroup(const Ctx& parent) {
  auto [c, cancel] = parent.with_cancel();
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)wait(); }

void TaskGroup::record(Error e) {
  {
    std::lock_guard lock(m_);
    if (!first_) first_ = std::move(e);
  }
  cancel_();
}

void TaskGroup::go(std::function<Status(const Ctx&)> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    try {
      if (auto r = task(ctx_); !r) record(r.error());
    } catch (const std::exception& ex) {
      record(Error(std::string("task panicked: ") + ex.what()));
    } catch (...) {
      record(Error("task panicked"));
    }
  });
}

Status TaskGroup::wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lock(m_);
  if (first_) return std::unexpected(*first_);
  return {};
}

}  // namespace tools::platform
