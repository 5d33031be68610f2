#pragma once
// The audit step of the dashboard's routes: AddUserLoggerIf wraps an authorizer; when it passes and the
// caller's snapshot names a user whose login the users mirror knows, the request gets its own audit
// logger (the service's, with userLogin and userID) under "user_logger". A caller without a user id or
// without a mirror row (no login) is served without one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace dashboard::api::http::middleware {

using AuditLogger = ::tools::logging::user_logger::UserLogger;

// The login of a user of the users mirror (the users repository's GetUsername).
using UsernameLookup =
    std::function<::tools::platform::Result<std::string>(const ::tools::user_context::UserContext&, std::uint64_t)>;

// The per-request audit logger a handler finds on its request (nullptr: none).
std::shared_ptr<const AuditLogger> TryGetUserLogger(const ::tools::http::Context& c);

// The caller's snapshot as the handlers hand it to their use cases, with the request's audit logger when the
// chain gave it one. Only behind an authorizer that stored the caller's access info.
::tools::user_context::UserContext RequestUserContext(const ::tools::http::Context& c);

class UserLogger {
 public:
  // audit: the service's audit logger (made at start, instance 0 until the first registration; it
  // must outlive the middleware); log: the application log for the warnings.
  UserLogger(UsernameLookup usernames, std::function<AuditLogger()> audit,
             std::shared_ptr<::tools::logging::Logger> log);

  ::tools::middleware::AuthorizationHandler AddUserLoggerIf(::tools::middleware::AuthorizationHandler inner) const;

 private:
  UsernameLookup usernames_;
  std::function<AuditLogger()> audit_;
  std::shared_ptr<::tools::logging::Logger> log_;
};

}  // namespace dashboard::api::http::middleware
