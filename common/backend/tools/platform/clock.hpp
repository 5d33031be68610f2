#pragma once
// An injectable wall clock, so tests can move time without sleeping.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace tools::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : t_(start) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard l(m_);
    return t_;
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard l(m_);
    t_ = t;
  }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard l(m_);
    t_ += d;
  }

 private:
  mutable std::mutex m_;
  std::chrono::system_clock::time_point t_;
};

}  // namespace tools::platform
