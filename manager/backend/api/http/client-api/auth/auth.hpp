#pragma once
// Password log-in and log-out: POST /api/v1/auth/api/login and GET /api/v1/auth/logout.

#include <chrono>
#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::api::http::client_api::auth {

struct Settings {
  std::chrono::seconds session_lifetime{1800};              // session_expire_seconds
  std::chrono::seconds remember_lifetime{7 * 24 * 3600};    // log-ins with is_remember
  bool api_method_active = true;                            // auth_method_api_active
};

struct Deps {
  std::shared_ptr<::tools::rest_service::Service> rest;
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt;
  std::shared_ptr<::manager::internal::repository::token_repo::Interface> sessions;
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users;
};

class Handler {
 public:
  Handler(Deps deps, Settings settings);
  void LoginStandard(::tools::http::Context& c) const;
  void Logout(::tools::http::Context& c) const;

 private:
  Deps d_;
  Settings s_;
  std::string dummy_hash_;  // checked for unknown names, so both failures take one bcrypt's time
};

// The session cookie "token" (HttpOnly, SameSite=Lax, Path=/, Max-Age the lifetime).
void SetAuthSessionCookie(::tools::http::Context& c, const std::string& token, std::chrono::seconds lifetime);

}  // namespace manager::api::http::client_api::auth
