#pragma once
// A bounded blocking queue (the channel of this code base). push() blocks while the queue is full,
// pop() while it is empty; both give up when the stop token fires or the queue is closed. After close(),
// pop() still drains what is queued and then returns nullopt.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tools::platform {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue was closed or the token stopped before there was room.
  bool push(T v, std::stop_token st = {}) {
    std::unique_lock lock(m_);
    if (!not_full_.wait(lock, st, [&] { return closed_ || q_.size() < capacity_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  bool try_push(T v) {
    std::lock_guard lock(m_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> pop(std::stop_token st = {}) {
    std::unique_lock lock(m_);
    if (!not_empty_.wait(lock, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return take(lock);
  }
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> d, std::stop_token st = {}) {
    std::unique_lock lock(m_);
    if (!not_empty_.wait_for(lock, st, d, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return take(lock);
  }
  std::optional<T> try_pop() {
    std::unique_lock lock(m_);
    return take(lock);
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tools::platform
