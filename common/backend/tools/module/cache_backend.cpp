#include "common/backend/tools/module/cache_backend.hpp"

namespace tools::module {

DefaultCacheBackend::DefaultCacheBackend(platform::TimerService& timers) : timers_(&timers) {}

DefaultCacheBackend::~DefaultCacheBackend() {
  std::lock_guard l(state_->m);
  for (auto& [k, e] : state_->entries) timers_->cancel(e.timer);
}

platform::Status DefaultCacheBackend::SetCache(const std::string& key, std::any value, std::chrono::milliseconds ttl) {
  std::lock_guard l(state_->m);
  auto& e = state_->entries[key];
  // The earlier value's timer goes with it: it must never remove this one.
  if (e.timer) timers_->cancel(e.timer);
  e.value = std::move(value);
  e.expires = Clock::now() + ttl;
  std::weak_ptr<State> weak = state_;
  // The timer only removes the entry it was started for (checked by its id under the lock).
  auto id = std::make_shared<platform::TimerService::Id>(0);
  e.timer = timers_->after(ttl, [weak, key, id] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard l2(s->m);
    auto it = s->entries.find(key);
    if (it != s->entries.end() && it->second.timer == *id) s->entries.erase(it);
  });
  *id = e.timer;  // written under the lock the callback takes first
  return {};
}

platform::Result<std::optional<std::any>> DefaultCacheBackend::GetCache(const std::string& key) {
  std::lock_guard l(state_->m);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return std::optional<std::any>();
  if (Clock::now() >= it->second.expires) {  // due, its timer has not run yet
    timers_->cancel(it->second.timer);
    state_->entries.erase(it);
    return std::optional<std::any>();
  }
  return std::optional<std::any>(it->second.value);
}

platform::Status DefaultCacheBackend::DropCache(const std::string& key) {
  std::lock_guard l(state_->m);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return {};
  timers_->cancel(it->second.timer);
  state_->entries.erase(it);
  return {};
}

std::size_t DefaultCacheBackend::Size() const {
  std::lock_guard l(state_->m);
  return state_->entries.size();
}

}  // namespace tools::module
