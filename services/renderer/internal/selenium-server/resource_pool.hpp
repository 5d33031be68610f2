#pragma once
// A pool of costly resources (browser sessions): taken idle when one is, made on demand up to the
// maximum, waited for beyond it; handed back (release) or dropped (destroy). The idle resource handed
// back last is taken first, so a steady load keeps reusing the same warm ones. Keeps the statistics the
// renderer reports.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace services::renderer::selenium_server {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

struct PoolStats {
  int32_t constructing_resources = 0;
  int32_t acquired_resources = 0;
  int32_t idle_resources = 0;
  int32_t max_resources = 0;
  int64_t acquire_count = 0;
  int64_t acquire_duration = 0;  // nanoseconds
  int64_t empty_acquire_count = 0;
  int64_t canceled_acquire_count = 0;
};

template <class T>
class ResourcePool : public std::enable_shared_from_this<ResourcePool<T>> {
 public:
  using Constructor = std::function<Result<std::unique_ptr<T>>(const Ctx&)>;
  using Destructor = std::function<void(T&)>;

  // One resource taken from the pool; handed back when dropped without a decision.
  class Handle {
   public:
    Handle() = default;
    Handle(std::shared_ptr<ResourcePool> pool, std::unique_ptr<T> r) : pool_(std::move(pool)), r_(std::move(r)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = std::move(o.pool_);
        r_ = std::move(o.r_);
      }
      return *this;
    }
    ~Handle() { Release(); }
    T& operator*() const { return *r_; }
    T* operator->() const { return r_.get(); }
    void Release() {
      if (pool_ && r_) pool_->give_back(std::move(r_));
      pool_.reset();
    }
    void Destroy() {
      if (pool_ && r_) pool_->drop(std::move(r_));
      pool_.reset();
    }

   private:
    std::shared_ptr<ResourcePool> pool_;
    std::unique_ptr<T> r_;
  };

  static std::shared_ptr<ResourcePool> Make(Constructor c, Destructor d, int32_t max) {
    return std::shared_ptr<ResourcePool>(new ResourcePool(std::move(c), std::move(d), max));
  }

  Result<Handle> Acquire(const Ctx& ctx) {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_lock l(m_);
    bool waited = false;
    for (;;) {
      if (closed_) return tools::platform::fail("closed pool");
      if (!idle_.empty()) {
        auto r = std::move(idle_.back());
        idle_.pop_back();
        return taken(l, std::move(r), t0);
      }
      if (acquired_ + constructing_ + static_cast<int32_t>(idle_.size()) < max_) {
        ++constructing_;
        l.unlock();
        auto r = ctor_(ctx);
        l.lock();
        --constructing_;
        if (!r) {
          cv_.notify_all();
          return tools::platform::fail(r.error());
        }
        if (closed_) {
          l.unlock();
          dtor_(**r);
          return tools::platform::fail("closed pool");
        }
        return taken(l, std::move(*r), t0);
      }
      if (!waited) {
        waited = true;
        ++empty_acquire_count_;
      }
      bool got = ctx.wait_for(l, cv_, std::chrono::hours(24), [&] {
        return closed_ || !idle_.empty() || acquired_ + constructing_ + static_cast<int32_t>(idle_.size()) < max_;
      });
      if (!got && ctx.done()) {
        ++canceled_acquire_count_;
        return tools::platform::fail(ctx.err().value_or(tools::platform::Error("context canceled")));
      }
    }
  }

  // Makes one resource and keeps it idle, whatever the maximum (the warm start).
  Status CreateResource(const Ctx& ctx) {
    {
      std::lock_guard l(m_);
      if (closed_) return tools::platform::fail("closed pool");
      ++constructing_;
    }
    auto r = ctor_(ctx);
    std::lock_guard l(m_);
    --constructing_;
    cv_.notify_all();
    if (!r) return tools::platform::fail(r.error());
    idle_.push_back(std::move(*r));
    return {};
  }

  // Ends the idle resources at once and the others as they are handed back; waits (within the bound)
  // until every resource has ended. Further acquisitions fail.
  void Close(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::deque<std::unique_ptr<T>> idle;
    {
      std::lock_guard l(m_);
      closed_ = true;
      idle.swap(idle_);
      cv_.notify_all();
    }
    for (auto& r : idle) dtor_(*r);
    std::unique_lock l(m_);
    cv_.wait_for(l, bound, [&] { return acquired_ == 0 && constructing_ == 0 && destroying_ == 0; });
  }

  PoolStats Stat() const {
    std::lock_guard l(m_);
    PoolStats s;
    s.constructing_resources = constructing_;
    s.acquired_resources = acquired_;
    s.idle_resources = static_cast<int32_t>(idle_.size());
    s.max_resources = max_;
    s.acquire_count = acquire_count_;
    s.acquire_duration = acquire_duration_;
    s.empty_acquire_count = empty_acquire_count_;
    s.canceled_acquire_count = canceled_acquire_count_;
    return s;
  }

 private:
  ResourcePool(Constructor c, Destructor d, int32_t max) : ctor_(std::move(c)), dtor_(std::move(d)), max_(max) {}

  Result<Handle> taken(std::unique_lock<std::mutex>&, std::unique_ptr<T> r, std::chrono::steady_clock::time_point t0) {
    ++acquired_;
    ++acquire_count_;
    acquire_duration_ +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    return Handle(this->shared_from_this(), std::move(r));
  }

  void give_back(std::unique_ptr<T> r) {
    std::unique_lock l(m_);
    --acquired_;
    if (closed_) {
      l.unlock();
      dtor_(*r);
      l.lock();
      cv_.notify_all();
      return;
    }
    idle_.push_back(std::move(r));
    cv_.notify_all();
  }

  void drop(std::unique_ptr<T> r) {
    {
      std::lock_guard l(m_);
      --acquired_;
      ++destroying_;  // counted until its end, so Close waits for it
    }
    dtor_(*r);
    std::lock_guard l(m_);
    --destroying_;
    cv_.notify_all();
  }

  Constructor ctor_;
  Destructor dtor_;
  int32_t max_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<std::unique_ptr<T>> idle_;
  int32_t acquired_ = 0;
  int32_t constructing_ = 0;
  int32_t destroying_ = 0;
  bool closed_ = false;
  int64_t acquire_count_ = 0;
  int64_t acquire_duration_ = 0;
  int64_t empty_acquire_count_ = 0;
  int64_t canceled_acquire_count_ = 0;
};

}  // namespace services::renderer::selenium_server
