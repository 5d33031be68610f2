#pragma once
// The OpenID Connect state of a log-in in progress: "state:<state>" -> nonce in the general Redis database
// (redis_db) for 120 s. Reading an entry deletes it, so a state serves one log-in attempt at most.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::cache::openid_state_cache {

inline constexpr std::chrono::seconds kStateLifetime{120};

class SessionDataProvider {
 public:
  virtual ~SessionDataProvider() = default;
  // Never fails its caller: a Redis failure is logged as a warning.
  virtual void SetSessionData(const std::string& state, const std::string& nonce) = 0;
  // The nonce, deleting the entry in the same step; a missing or expired entry is an error.
  virtual ::tools::platform::Result<std::string> GetSessionData(const std::string& state) = 0;
};

std::shared_ptr<SessionDataProvider> NewCache(std::shared_ptr<::tools::redis::Client> redis_db,
                                              std::function<void(const std::string&)> warn_log = {});

}  // namespace manager::internal::cache::openid_state_cache
