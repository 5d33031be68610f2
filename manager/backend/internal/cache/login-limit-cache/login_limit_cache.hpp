#pragma once
// Failed log-ins, counted in the general Redis database (redis_db) per log-in method for the name tried
// (a user name, or a share link's hash) and for the client address, each for a window:
//
//   "login-failures:<method>:name:<SHA-256 of the name, hex>"
//   "login-failures:<method>:client:<SHA-256 of the address, hex>"
//
// Once either count reaches its limit, attempts are answered 429 without being tried until the window
// that began with the first failure ends; each such refusal writes an audit record.
//
//   if (auto st = limit->Check(ctx, "api", name, client); !st) return answer(st.error());
//   auto r = try_log_in(...);
//   limit->Record(ctx, "api", name, client, r ? nullptr : &r.error());

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::cache::login_limit_cache {

using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr const char* kPrefix = "login-failures:";

struct Limits {
  std::int64_t max_failures_per_name = 5;     // login_max_failures_per_user
  std::int64_t max_failures_per_client = 20;  // login_max_failures_per_client
  std::chrono::seconds window{60};            // login_failure_window_seconds
};

// The audit record of a refused attempt: method, name tried, client address.
using RefusalAudit =
    std::function<void(const Ctx&, std::string_view method, const std::string& name, const std::string& client)>;

class Interface {
 public:
  virtual ~Interface() = default;
  // Before an attempt: the 429 "too many requests" error when the name or the address is past its limit
  // (the audit record is written), the store's error when it cannot be read; nothing when the attempt may go on.
  virtual Status Check(const Ctx& ctx, std::string_view method, const std::string& name, const std::string& client) = 0;
  // After the attempt, with its error (nullptr: it succeeded). A refusal of what was sent (a ServiceError
  // of a 4xx status) counts against the name and the address; a success clears the name's count. Store
  // failures are not the caller's: they are dropped. The outcome is written even when ctx has ended (a
  // client that hangs up after its attempt is counted all the same), on a short bound of its own.
  virtual void Record(const Ctx& ctx, std::string_view method, const std::string& name, const std::string& client,
                      const Error* error) = 0;
};

// The answer past a limit.
Error TooManyAttempts();

std::shared_ptr<Interface> NewCache(std::shared_ptr<::tools::redis::Client> redis_db, Limits limits,
                                    RefusalAudit audit = {});

}  // namespace manager::internal::cache::login_limit_cache
