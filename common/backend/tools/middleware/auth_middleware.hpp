#pragma once
// Module-side authentication and authorization of the services that ask the manager who calls.
//
//   auto auth = NewAuthMiddleware(manager_access, cfg.shared_secret_key, {.cache = &cache, .logger = log});
//   api.use(auth->Authentication());                  // "user" and "userShared"; never answers
//   api.use(auth->Authorization());                   // AuthorizeUser; 401 / 400 when nothing accepts
//   api.GET("/shared/thing", {auth->Authorization({AuthorizeShared()}), handler});
//
// Authentication only fills the request's key/value store: "userAccessInfo" (UserAccessInfo),
// "sharedInfo" (module::ShareResponse, or the calling service's name as std::string), "requestSharedError"
// (platform::Error). Authorization stores "authorized" / "sharedAuthorized" (bool) and refuses.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/module/cache_backend.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::middleware {

using app_types::type_module::UserAccessInfo;

// An error that carries its own answer.
struct ResponseError : platform::ErrorPayload {
  ResponseError(int status, nlohmann::json payload, std::string message = {})
      : StatusCode(status), Payload(std::move(payload)), message(std::move(message)) {}
  int StatusCode;
  nlohmann::json Payload;
  std::string message;
  std::string text() const override { return message.empty() ? Payload.dump() : message; }
};

class AuthenticationHandler {
 public:
  virtual ~AuthenticationHandler() = default;
  // True when it accepted the request.
  virtual bool Authenticate(http::Context& c) = 0;
};

using AuthorizationHandler = std::function<bool(http::Context&)>;

struct AuthorizeSharedParams {
  bool readOnly = true;
};

struct AuthMiddlewareSettings {
  // Where share records are kept (required; it must outlive the middleware).
  module::CacheBackend* cache = nullptr;
  std::chrono::milliseconds share_ttl = std::chrono::seconds(30);
  // The service's application log (required).
  std::shared_ptr<logging::Logger> logger;
  // How long a user's accepted token and its access snapshot are kept in the cache, under the token's
  // SHA-256 digest (never the token itself), so that a burst of requests asks the manager once. Zero: every
  // request asks. A token the manager revokes (log-out, password change, rights changed) is still taken for
  // at most this long; refusals are never kept.
  std::chrono::milliseconds user_ttl{0};
};

class AuthMiddleware {
 public:
  AuthMiddleware(std::shared_ptr<module::ManagerAccess> manager, std::string shared_secret,
                 AuthMiddlewareSettings settings = {});

  // The step trying the named handlers ("user", "userShared", "service"; none given: "user" and
  // "userShared"). Another name throws std::invalid_argument
  // "Not correct handler type; current Handler type: <name>" (a wiring fault that stops the start).
  http::Handler Authentication(const std::vector<std::string>& names = {}) const;
  // The step asking the handlers in order (none given: AuthorizeUser alone).
  http::Handler Authorization(std::vector<AuthorizationHandler> handlers = {}) const;

  std::shared_ptr<AuthenticationHandler> handler(const std::string& name) const;

 private:
  std::shared_ptr<module::ManagerAccess> manager_;
  std::string secret_;
  AuthMiddlewareSettings settings_;
};

// A missing manager access, cache or logger stops the process with "is nil!".
std::shared_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<module::ManagerAccess> manager,
                                                  std::string shared_secret, AuthMiddlewareSettings settings = {});

// Passes the callers the "user" handler accepted; a share-link visitor, whose request carries its
// creator's snapshot, does not pass.
bool AuthorizeUser(http::Context& c);
AuthorizationHandler AuthorizeShared(std::vector<std::function<void(AuthorizeSharedParams&)>> adjust = {});

// Answers a ResponseError with its status and payload; any other error with 400
// {"code":"bad request","message":<text>}. Stops the chain.
void ServiceRequestError(http::Context& c, const platform::Error& err);

// The stored snapshot; a request without it (a programming error) throws
// std::logic_error("Key \"userAccessInfo\" does not exist"), which the recovery step answers with 500.
const UserAccessInfo& MustGetUserAccessInfo(const http::Context& c);

// The token of a request: the "Authorization" header ("<token>" or "<scheme> <token>"), else the cookie
// "token". An empty text when there is none. bad_format is set for a header of three or more parts.
std::string RequestToken(const http::Context& c, bool* bad_format = nullptr);

}  // namespace tools::middleware
