#pragma once
// Ctx is the value every operation takes: a stop token (cancellation), an optional deadline and typed
// request values (the user's access snapshot, the audit logger, the open transaction, the trace context,
// the system-operation flag ...). Copies are cheap; deriving a child never changes the parent, and
// cancelling a parent cancels every child.
//
//   auto [child, cancel] = ctx.with_cancel();
//   Ctx c2 = ctx.with_timeout(std::chrono::seconds(10));
//   Ctx c3 = ctx.with_value(std::make_shared<UserAccessInfo>(info));
//   const UserAccessInfo* u = c3.value<UserAccessInfo>();

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <typeindex>
#include <utility>

#include "common/backend/tools/platform/error.hpp"

namespace tools::platform {

// Marker payloads of the two ways a context ends.
struct ContextCanceled : ErrorPayload {
  std::string text() const override { return "context canceled"; }
};
struct DeadlineExceeded : ErrorPayload {
  std::string text() const override { return "context deadline exceeded"; }
};

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // A background context: never cancelled, no deadline, no values.
  Ctx();

  // A child with its own cancel function (cancelling the parent cancels it too).
  std::pair<Ctx, std::function<void()>> with_cancel() const;
  // A child bound to an outside stop source (for example the process's shut-down signal).
  Ctx with_stop_token(std::stop_token token) const;
  // A child with the earlier of its parent's deadline and this one.
  Ctx with_deadline(Clock::time_point deadline) const;
  Ctx with_timeout(Clock::duration timeout) const { return with_deadline(Clock::now() + timeout); }
  // A child without cancellation or deadline that keeps the values (for work that must outlive a request).
  Ctx without_cancel() const;

  // A child holding one value per type; a later value of the same type hides the earlier one.
  template <class T>
  Ctx with_value(std::shared_ptr<T> v) const {
    Ctx c = *this;
    auto m = std::make_shared<Values>(values_ ? *values_ : Values{});
    (*m)[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(v));
    c.values_ = std::move(m);
    return c;
  }
  template <class T>
  Ctx without_value() const {
    Ctx c = *this;
    if (!values_) return c;
    auto m = std::make_shared<Values>(*values_);
    m->erase(std::type_index(typeid(T)));
    c.values_ = std::move(m);
    return c;
  }
  template <class T>
  T* value() const {
    if (!values_) return nullptr;
    auto it = values_->find(std::type_index(typeid(T)));
    return it == values_->end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  std::shared_ptr<T> value_shared() const {
    if (!values_) return nullptr;
    auto it = values_->find(std::type_index(typeid(T)));
    return it == values_->end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  std::stop_token stop_token() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Cancelled, or past the deadline.
  bool done() const;
  // "context canceled" / "context deadline exceeded" once done(), else nullopt.
  std::optional<Error> err() const;
  Status check() const {
    if (auto e = err()) return std::unexpected(*e);
    return {};
  }
  // Time left before the deadline (nullopt without one; zero when passed).
  std::optional<Clock::duration> remaining() const;

  // Sleeps for d, waking early when the context ends. Returns false when it ended.
  bool sleep_for(Clock::duration d) const;
  // Waits until pred() holds (checked whenever cv is notified), the context ends, or d passes.
  // Returns pred()'s last value.
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Clock::duration d,
                const std::function<bool()>& pred) const;

 private:
  struct Cancel;
  using Values = std::map<std::type_index, std::shared_ptr<void>>;
  std::shared_ptr<Cancel> cancel_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Values> values_;
};

}  // namespace tools::platform
