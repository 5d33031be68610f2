#pragma once
// A set guarded by a reader-writer lock. Insert and Erase take the write lock; Contains, Size,
// Snapshot and the ForEach walks take the read lock.
//
//   ThreadSafeSet<std::shared_ptr<Conn>> room{first};
//   room.ForEachAsync(pool_post, [msg](const std::shared_ptr<Conn>& c) { c->send(msg); });

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tools::thread_safe_set {

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class ThreadSafeSet {
 public:
  ThreadSafeSet() = default;
  ThreadSafeSet(std::initializer_list<T> elements) : set_(elements) {}
  explicit ThreadSafeSet(const std::vector<T>& elements) : set_(elements.begin(), elements.end()) {}
  ThreadSafeSet(const ThreadSafeSet&) = delete;
  ThreadSafeSet& operator=(const ThreadSafeSet&) = delete;

  // True when the element was not there yet.
  bool Insert(T element) {
    std::unique_lock lock(rm_);
    return set_.insert(std::move(element)).second;
  }
  // True when the element was there.
  bool Erase(const T& element) {
    std::unique_lock lock(rm_);
    return set_.erase(element) > 0;
  }
  bool Contains(const T& element) const {
    std::shared_lock lock(rm_);
    return set_.count(element) > 0;
  }
  std::size_t Size() const {
    std::shared_lock lock(rm_);
    return set_.size();
  }
  std::vector<T> Snapshot() const {
    std::shared_lock lock(rm_);
    return std::vector<T>(set_.begin(), set_.end());
  }
  // Calls f with every element while the read lock is held (f must not change the set).
  template <class F>
  void ForEach(F&& f) const {
    std::shared_lock lock(rm_);
    for (const auto& e : set_) f(e);
  }
  // Under the read lock, hands the executor one task per element that calls f with a copy of the
  // element; returns without waiting for the tasks.
  template <class Executor, class F>
  void ForEachAsync(Executor&& executor, F f) const {
    std::shared_lock lock(rm_);
    for (const auto& e : set_) executor([f, e]() mutable { f(e); });
  }

 private:
  mutable std::shared_mutex rm_;
  std::unordered_set<T, Hash, Eq> set_;
};

}  // namespace tools::thread_safe_set
