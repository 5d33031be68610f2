/*
 * Payloads live in one map behind a shared mutex and leave it by a take, a drop or a timer. A save
 * checks both bounds and stores under the exclusive lock, then arms a timer that comes back
 * through DropPayload. The byte count changes under the same lock as the map, so the two agree
 * whenever the lock is free.
 */
#include "dashboard/backend/internal/repository/renderer_repo.hpp"

#include <map>
#include <shared_mutex>

namespace dashboard::internal::repository {

namespace {

class rendererInMemoryRepo final : public RendererRepo, public std::enable_shared_from_this<rendererInMemoryRepo> {
 public:
  rendererInMemoryRepo(::tools::platform::TimerService& timers, std::chrono::nanoseconds lifetime,
                       RendererBounds bounds)
      : timers_(timers), lifetime_(lifetime), bounds_(bounds) {}

  void DropPayload(const std::string& key) override {
    std::unique_lock l(mu_);
    erase(key);
  }

  std::optional<std::string> GetPayload(const std::string& key) const override {
    std::shared_lock l(mu_);
    auto it = store_.find(key);
    if (it == store_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> TakePayload(const std::string& key) override {
    std::unique_lock l(mu_);
    auto it = store_.find(key);
    if (it == store_.end()) return std::nullopt;
    // The size below is read from out, because the map's string has been moved from by then.
    std::string out = std::move(it->second);
    bytes_ -= out.size();
    store_.erase(it);
    return out;
  }

  ::tools::platform::Status SavePayload(const std::string& key, std::string payload) override {
    {
      std::unique_lock l(mu_);
      auto it = store_.find(key);
      const std::size_t replaced = it == store_.end() ? 0 : it->second.size();
      const std::size_t entries = store_.size() + (it == store_.end() ? 1 : 0);
      // bytes_ already contains the replaced size, so the subtraction cannot wrap. With 9 of 10
      // bytes held, swapping a 4-byte payload for 5 bytes gives 9 - 4 + 5 = 10 and fits; 7 bytes
      // give 12 and are refused, the old payload kept.
      if (entries > bounds_.max_entries || bytes_ - replaced + payload.size() > bounds_.max_bytes)
        return ::tools::platform::fail(kFull);
      bytes_ = bytes_ - replaced + payload.size();
      if (it == store_.end()) store_.emplace(key, std::move(payload));
      else it->second = std::move(payload);
    }
    // A weak pointer, so that a pending timer does not keep the repository alive. It needs an
    // object owned by a shared_ptr, which the factory provides.
    std::weak_ptr<rendererInMemoryRepo> self = weak_from_this();
    timers_.after(std::chrono::duration_cast<::tools::platform::TimerService::Clock::duration>(lifetime_), [self, key] {
      if (auto repo = self.lock()) repo->DropPayload(key);
    });
    return {};
  }

 private:
  // The caller holds mu_ exclusively; the mutex is not recursive, so this must not lock it again.
  void erase(const std::string& key) {
    auto it = store_.find(key);
    if (it == store_.end()) return;
    bytes_ -= it->second.size();
    store_.erase(it);
  }

  ::tools::platform::TimerService& timers_;
  std::chrono::nanoseconds lifetime_;
  RendererBounds bounds_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> store_;
  // Sum of the payload sizes in store_; keys are not counted.
  std::size_t bytes_ = 0;
};

}  // namespace

std::shared_ptr<RendererRepo> NewRendererRepository(::tools::platform::TimerService& timers,
                                                    std::chrono::nanoseconds lifetime, RendererBounds bounds) {
  return std::make_shared<rendererInMemoryRepo>(timers, lifetime, bounds);
}

}  // namespace dashboard::internal::repository
