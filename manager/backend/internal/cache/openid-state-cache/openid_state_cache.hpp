#pragma once
// The OpenID Connect state of a log-in in progress: "state:<state>" -> nonce in the general Redis database
// (redis_db) for 120 s. Reading an entry deletes it, so a state serves one log-in attempt at most. No other
// kind of key starts with "state:", and a state sent back by a browser is looked up only when it has the
// form of the ones drawn here.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::cache::openid_state_cache {

inline constexpr std::chrono::seconds kStateLifetime{120};
// A state is 16 random bytes in unpadded base64url: 22 characters.
inline constexpr std::size_t kStateLength = 22;

// True when the text has the form of a state the manager draws; other text is never looked up.
bool IsStateForm(std::string_view text);

class SessionDataProvider {
 public:
  virtual ~SessionDataProvider() = default;
  // Never fails its caller: a Redis failure is logged as a warning.
  virtual void SetSessionData(const ::tools::platform::Ctx& ctx, const std::string& state,
                              const std::string& nonce) = 0;
  // The nonce, deleting the entry in the same step; a missing or expired entry is an error.
  virtual ::tools::platform::Result<std::string> GetSessionData(const ::tools::platform::Ctx& ctx,
                                                                const std::string& state) = 0;
};

std::shared_ptr<SessionDataProvider> NewCache(std::shared_ptr<::tools::redis::Client> redis_db,
                                              std::function<void(const std::string&)> warn_log = {});

}  // namespace manager::internal::cache::openid_state_cache
