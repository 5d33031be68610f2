#pragma once
// The manager's request chain: access log and recovery for every request; authentication and module
// identification (they only record who calls) for everything under /api but the health check and the
// metrics; then each route's authorization steps.
//
//   Authentication authn({NewUserAuthBackend({jwt, sessions, users, access}), NewUserTokenAuthBackend({db, access}),
//                         NewUserSharedAuthBackend({shared, users, access})}, trusted_proxies);
//   LoadModule module(cfg.shared_secret_key);
//   Handler authz(rest, audit_source, share_links);
//   api.use([&](Context& c) { authn.Handle(c); });
//   api.use([&](Context& c) { module.Handle(c); });
//   v1.GET("/themes", {authz.Authorization(), authz.SuperUserOnly(), handler});
//
// Only the authorization steps answer: 401 {"code":0,"message":"Unauthorized"}, 400 for an expired
// share link, 403 "forbidden".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/http/client_ip.hpp"
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"

namespace manager::api::http::middleware {

using ::tools::http::Context;
using Step = ::tools::http::Handler;
using BackendPtr = auth_backends::BackendPtr;

// Keys the steps leave on the request.
inline constexpr const char* kModuleAuthenticatedKey = "moduleAuthenticated";
inline constexpr const char* kUserAuthorizedKey = "userAuthorized";
inline constexpr const char* kSharedAuthorizedKey = "sharedAuthorized";
inline constexpr const char* kModuleAuthorizedKey = "moduleAuthorized";
inline constexpr const char* kUserLoggerKey = "user_logger";
inline constexpr const char* kSharedExpiredErrorKey = "sharedExpiredError";
// A request authorized as nothing but a share-link visitor (set by AuthorizeShared, cleared by the
// user and module backends).
inline constexpr const char* kShareOnlyKey = "authorizedAsShareOnly";
// The datasets of a share-link visitor's link (std::set<std::uint64_t>), left by ShareScope on the routes
// a visitor may reach; handlers narrow lists and checks to them (SharedDatasets).
inline constexpr const char* kSharedDatasetsKey = "sharedDatasets";
// The request reached the manager over HTTPS: X-Forwarded-Proto "https" from a trusted proxy (set by
// the authentication step; cookies written for it carry Secure).
inline constexpr const char* kRequestHttpsKey = "requestHttps";

class Authentication {
 public:
  // proxies: the peers whose X-Forwarded-Proto is believed (the HTTP server's trusted proxies).
  explicit Authentication(std::vector<BackendPtr> backends, ::tools::http::TrustedProxies proxies = {});
  // Marks requests that came over HTTPS, then tries the backends the Authorization-Backend header picks
  // (all when it is empty); the first that succeeds leaves "user" and "userAccessInfo". Never answers.
  void Handle(Context& c) const;
  const std::vector<BackendPtr>& backends() const { return backends_; }

 private:
  std::vector<BackendPtr> backends_;
  ::tools::http::TrustedProxies proxies_;
};

class LoadModule {
 public:
  // shared_secret: the configured module secret (empty: no caller is ever a module).
  using DebugLog = std::function<void(const std::string&)>;
  explicit LoadModule(std::string shared_secret, DebugLog log = nullptr);
  void Handle(Context& c) const;

 private:
  std::string secret_;
  DebugLog log_;
};

// An authorization backend: true when the request passes.
using AuthorizationBackend = std::function<bool(Context&)>;

// Where the request's audit logger comes from (the manager's audit logger; nullopt: none yet).
using AuditSource = std::function<std::optional<::tools::logging::user_logger::UserLogger>()>;

// The datasets a share link opens (its rows of shared_datasets).
using LinkDatasets = std::function<::tools::platform::Result<std::vector<std::uint64_t>>(const ::tools::platform::Ctx&,
                                                                                         std::uint64_t link_id)>;

// For a request known only through a share link: the link's datasets (left by ShareScope); nullptr for
// every other caller.
const std::set<std::uint64_t>* SharedDatasets(const Context& c);

struct SharedOptions {
  bool read_only = true;  // SharedAllowAny sets it false
};
inline constexpr SharedOptions SharedAllowAny{.read_only = false};

class Handler {
 public:
  // links: the share-link rules (expiry and the password link's token); without it a password link
  // never passes. datasets: the datasets of a link; without it a visitor reaches no dataset.
  Handler(std::shared_ptr<::tools::rest_service::Service> rest, AuditSource audit,
          std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links = nullptr,
          LinkDatasets datasets = nullptr);

  AuthorizationBackend AuthorizeUser() const;
  AuthorizationBackend AuthorizeModule() const;
  AuthorizationBackend AuthorizeShared(SharedOptions options = {}) const;

  // No backends: AuthorizeUser, then AuthorizeShared read-only.
  Step Authorization(std::vector<AuthorizationBackend> backends = {}) const;
  // Every bit of the OR of codes must be among the caller's right codes (super users pass).
  Step RoleAccess(std::vector<std::int64_t> codes) const;
  Step SuperUserOnly() const;
  // For a request known only through a share link (other callers pass untouched): 403 unless the route
  // admits visitors (allowed); then the link's datasets are left under kSharedDatasetsKey, and with
  // dataset_param the dataset that path parameter names must be among them (403 otherwise).
  Step ShareScope(bool allowed, std::string dataset_param) const;

 private:
  void put_user_logger(Context& c) const;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  AuditSource audit_;
  std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links_;
  LinkDatasets datasets_;
};

}  // namespace manager::api::http::middleware
