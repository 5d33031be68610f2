#pragma once
// The authentication backends the manager's authentication step walks through, and the two checks its
// share authorization makes on a share record.
//
// A backend looks at the request and, when it recognises the caller, returns the user record and the
// user's access snapshot; it also leaves its own flags on the request ("userAuthenticated",
// "sharedAuthenticated", "sharedInfo"). When the request already holds its flag, it returns the values
// already on the request.
//
// The API-token and share-link slots still hold backends that never succeed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/http/context.hpp"
#include "manager/backend/internal/models/shared.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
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
// "Authorization: Token <api token>" (type "user").
BackendPtr NewUserTokenAuthBackend();
// Share link by the Shared-Hash header or the "shared-hash" cookie (type "userShared").
BackendPtr NewUserSharedAuthBackend();

// The share's remaining time in whole seconds until SharedUntil (0 once passed); nullopt without an
// expiry time.
std::optional<std::int64_t> GetRemainTime(const models::Shared& s,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// True for a share that is not a "password" share. A password share passes only with a valid share
// token for this very share; share tokens are not issued yet, so it never passes.
bool CheckAuth(const ::tools::http::Context& c, const models::Shared& s);

}  // namespace manager::api::http::middleware::auth_backends
