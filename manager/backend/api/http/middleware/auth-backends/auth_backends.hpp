#pragma once
// The authentication backends the manager's authentication step walks through.
//
// A backend looks at the request and, when it recognises the caller, returns the user record and the
// user's access snapshot; it also leaves its own flags on the request ("userAuthenticated",
// "sharedAuthenticated", "sharedInfo"). When the request already holds its flag, it returns the values
// already on the request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/http/context.hpp"
#include "manager/backend/internal/models/shared.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::api::http::middleware::auth_backends {

using ::app_types::type_module::UserAccessInfo;
namespace models = ::manager::internal::models;

inline constexpr const char* kTypeUser = "user";
inline constexpr const char* kTypeUserShared = "userShared";

inline constexpr const char* kUserAuthenticatedKey = "userAuthenticated";
inline constexpr const char* kSharedAuthenticatedKey = "sharedAuthenticated";

struct AuthResult {
  models::Users user;
  std::shared_ptr<UserAccessInfo> access;
  bool ok = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual AuthResult Authenticate(::tools::http::Context& c) = 0;
  virtual std::string Type() const = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

// What the session backend needs: the token service, the session store, the user store and the access
// snapshots.
struct UserAuthDeps {
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt;
  std::shared_ptr<::manager::internal::repository::token_repo::Interface> sessions;
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users;
  std::shared_ptr<::manager::internal::services::access_control_service::Service> access;
};

// Log-in session token (type "user"): a correctly signed token whose session is alive names an alive
// user; the answer carries the user's snapshot of module "manager".
BackendPtr NewUserAuthBackend(UserAuthDeps deps);
// The slot without its stores: recognises nobody.
BackendPtr NewUserAuthBackend();

// "Authorization: Token <api token>" (type "user"): exactly two words, the first exactly "Token"; the
// alive user whose stored token is the digest of the second word.
struct UserTokenAuthDeps {
  std::shared_ptr<::db_connector::tx::Extractor> db;
  std::shared_ptr<::manager::internal::services::access_control_service::Service> access;
};
BackendPtr NewUserTokenAuthBackend(UserTokenAuthDeps deps);
BackendPtr NewUserTokenAuthBackend();

// Share link by the Shared-Hash header or the "shared-hash" cookie (type "userShared"): the link's alive
// owner, acting with the snapshot stored with the link narrowed to the owner's current one for the
// link's module. Leaves the link under "sharedInfo". Password and time limit are the authorization
// step's (AuthorizeShared).
struct UserSharedAuthDeps {
  std::shared_ptr<::manager::internal::repository::shared_repo::Repository> shared;
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users;
  std::shared_ptr<::manager::internal::services::access_control_service::Service> access;
};
BackendPtr NewUserSharedAuthBackend(UserSharedAuthDeps deps);
BackendPtr NewUserSharedAuthBackend();

// The stored form of an API token (the user store's: the lower-case hexadecimal SHA-256 of its text).
using ::manager::internal::repository::users_repo::ApiTokenDigest;

// The share hash a request names: the Shared-Hash header when non-empty, else the URL-decoded "shared-hash"
// cookie when present (even empty).
std::optional<std::string> extractSharedHash(const ::tools::http::Context& c);

}  // namespace manager::api::http::middleware::auth_backends
