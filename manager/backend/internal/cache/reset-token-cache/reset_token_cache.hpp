#pragma once
// Password-reset codes in the general Redis database (redis_db). Every kind of key has a name space of its
// own that no request text can reach:
//
//   "reset-password-code:<code>"      the code record "reset-code:<user id>:<SHA-256 of the code, hex>"
//   "reset-password-user:<id>"        the user's live code
//   "reset-password-attempts:<scope>" a failure counter
//
// A code is 32 lower-case hexadecimal digits drawn by NewCode; text of another form is refused before any
// look-up. Codes live an hour. A user has at most one live code: a new one replaces the earlier, and a code
// is checked (in constant time against its record) and deleted in one step, so it works once. Failed
// attempts are counted per client address and per user; past the limit the caller answers 429.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::cache::reset_token_cache {

using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr const char* kCodePrefix = "reset-password-code:";
inline constexpr const char* kUserPrefix = "reset-password-user:";
inline constexpr const char* kAttemptsPrefix = "reset-password-attempts:";
inline constexpr std::size_t kCodeLength = 32;
// Set's error for a code another user holds right now (the caller draws another).
inline constexpr const char* kCodeInUse = "reset code in use";
// The innermost error of Take for a code that is not stored (never issued, expired or used).
inline constexpr const char* kNoCode = "redis: nil";
// The innermost error for text that is not of a code's form.
inline constexpr const char* kMalformedCode = "malformed reset code";

struct Limits {
  std::chrono::seconds code_lifetime{3600};
  // Wrong codes from one client address within the window.
  std::int64_t max_failures_per_client = 10;
  // Reset requests for one user within the window.
  std::int64_t max_requests_per_user = 5;
  std::chrono::seconds window{900};
};

// A fresh code: 16 bytes of the cryptographic random source as 32 hexadecimal digits.
std::string NewCode();
// True when the text has the form of a code NewCode makes.
bool IsCodeForm(std::string_view text);

class Interface {
 public:
  virtual ~Interface() = default;
  // Stores the code for the user, ending the user's earlier code. A code not of NewCode's form: "malformed
  // reset code"; a code that is live for someone: kCodeInUse.
  virtual Status Set(const ::tools::platform::Ctx& ctx, const std::string& code, std::uint64_t user_id) = 0;
  // The user of the code, and the code is gone. A missing code fails (kNoCode), text not of a code's
  // form fails without a look-up.
  virtual Result<std::uint64_t> Take(const ::tools::platform::Ctx& ctx, const std::string& code) = 0;
  // Ends the user's live code, if any.
  virtual Status DeleteUserCodes(const ::tools::platform::Ctx& ctx, std::uint64_t user_id) = 0;

  // Failure counting: scope is "client:<address>" or "user:<id>". Allowed is false once the scope's
  // count within the window reached its limit; Note adds one.
  virtual Result<bool> Allowed(const ::tools::platform::Ctx& ctx, const std::string& scope) = 0;
  virtual Status Note(const ::tools::platform::Ctx& ctx, const std::string& scope) = 0;
};

std::shared_ptr<Interface> NewCache(std::shared_ptr<::tools::redis::Client> redis_db, Limits limits = {});

}  // namespace manager::internal::cache::reset_token_cache
