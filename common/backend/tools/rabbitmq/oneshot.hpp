#pragma once
// A one-shot receiver: takes at most one value, never blocks the sender, and can be closed without one.
// The receiver is created and kept by whoever waits on it; senders hold a shared handle.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tools::rabbitmq {

template <class T>
class OneShot {
 public:
  // Stores the value unless one was stored or the receiver was closed; never waits.
  bool deliver(T v) {
    std::lock_guard lock(m_);
    if (value_ || closed_) return false;
    value_ = std::move(v);
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // The value once delivered; nullopt when closed without one or when st stops first.
  std::optional<T> wait(std::stop_token st = {}) {
    std::unique_lock lock(m_);
    cv_.wait(lock, st, [&] { return value_.has_value() || closed_; });
    return value_;
  }
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> d, std::stop_token st = {}) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, st, d, [&] { return value_.has_value() || closed_; });
    return value_;
  }
  std::optional<T> try_get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace tools::rabbitmq
