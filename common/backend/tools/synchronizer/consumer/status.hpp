#pragma once
// The consumer's position in Redis, "sync:epoch:<consumer>:<table>": absent or 0, not synchronized; -1,
// synchronized with no event accepted since; N > 0, the epoch of the last accepted event.
#include <memory>
#include <string>

#include "common/backend/tools/redis/client.hpp"

namespace tools::synchronizer::consumer {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

class RedisCache {
 public:
  RedisCache(std::shared_ptr<tools::redis::Client> redis, std::string key)
      : redis_(std::move(redis)), key_(std::move(key)) {}
  // The stored position; absent or unreadable Redis reads 0; text that is not an integer is an error.
  Result<int64_t> Read(const Ctx& ctx) const;
  Result<bool> GetSyncStatus(const Ctx& ctx) const;
  Status SetSyncStatus(const Ctx& ctx, bool synchronized) const;
  Status DropSyncStatus(const Ctx& ctx) const;
  // Whether the epoch continues the sequence; stores it as the position when it does.
  Result<bool> SynchronizedEpochCheck(const Ctx& ctx, int64_t epoch) const;
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<tools::redis::Client> redis_;
  std::string key_;
};

}  // namespace tools::synchronizer::consumer
