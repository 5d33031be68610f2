#pragma once
// The TTL cache of the module-side authentication: a concurrent map from text keys to any
// value. Each entry lives until its own time to live passes or it is dropped; setting a key again gives
// the new value its own full time to live.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace tools::module {

class CacheBackend {
 public:
  virtual ~CacheBackend() = default;
  virtual platform::Status DropCache(const std::string& key) = 0;
  // The stored value; nullopt when there is none (never an error).
  virtual platform::Result<std::optional<std::any>> GetCache(const std::string& key) = 0;
  virtual platform::Status SetCache(const std::string& key, std::any value, std::chrono::milliseconds ttl) = 0;
};

class DefaultCacheBackend final : public CacheBackend {
 public:
  using Clock = std::chrono::steady_clock;
  // timers: where expiries are scheduled (it must outlive the cache).
  explicit DefaultCacheBackend(platform::TimerService& timers);
  ~DefaultCacheBackend() override;

  platform::Status DropCache(const std::string& key) override;
  platform::Result<std::optional<std::any>> GetCache(const std::string& key) override;
  platform::Status SetCache(const std::string& key, std::any value, std::chrono::milliseconds ttl) override;
  std::size_t Size() const;

 private:
  struct Entry {
    std::any value;
    Clock::time_point expires;
    platform::TimerService::Id timer = 0;
  };
  struct State {
    std::mutex m;
    std::unordered_map<std::string, Entry> entries;
  };

  platform::TimerService* timers_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tools::module
