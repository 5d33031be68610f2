#pragma once
// Password log-in, log-out and password reset:
//   POST /api/v1/auth/api/login, GET /api/v1/auth/logout, POST /api/v1/auth/resend-password,
//   POST /api/v1/auth/change-password.
// The password routes answer 403 while the password method is switched off (auth_method_api_active).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/auth_use_cases.hpp"

namespace manager::api::http::client_api::auth {

struct Settings {
  bool api_method_active = true;  // auth_method_api_active
};

// Writes one audit record ("Login", "Logout", "ChangePassword") for the user; never fails its caller.
using AuditFunc = std::function<void(const ::tools::platform::Ctx&, const std::string& action,
                                     const std::vector<::tools::logging::user_logger::AuditParam>& params,
                                     const ::manager::internal::models::Users& user)>;

struct Deps {
  std::shared_ptr<::tools::rest_service::Service> rest;
  std::shared_ptr<::manager::internal::use_cases::auth_use_cases::Interface> use_case;
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt;
  // Log-out reads the user it ends (with groups).
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users;
  AuditFunc audit;  // may be empty: no audit records
  // The user management's Get (the living user with groups), which log-out reads the user through; when
  // not given, the user store's look-up.
  std::function<::tools::platform::Result<::manager::internal::models::Users>(const ::tools::platform::Ctx&,
                                                                              std::uint64_t)>
      get_user;
  // Failed password log-ins per user name and client address (none: not limited).
  std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> login_limit;
};

class Handler {
 public:
  Handler(Deps deps, Settings settings);
  void ChangePassword(::tools::http::Context& c) const;
  void LoginStandard(::tools::http::Context& c) const;
  void Logout(::tools::http::Context& c) const;
  void ResendPassword(::tools::http::Context& c) const;

 private:
  bool refuse_when_off(::tools::http::Context& c) const;
  void audit(const ::tools::http::Context& c, const std::string& action,
             const std::vector<::tools::logging::user_logger::AuditParam>& params,
             const ::manager::internal::models::Users& user) const;
  Deps d_;
  Settings s_;
};

// The session cookie "token": Max-Age the lifetime in whole seconds, Path=/, HttpOnly, SameSite=Lax, and
// Secure when the request came over HTTPS (through a trusted proxy).
void setAuthSessionCookie(::tools::http::Context& c, const std::string& token, std::chrono::seconds lifetime);
// Clears the session cookie ("deleted", Max-Age=0).
void clearAuthSessionCookie(::tools::http::Context& c);

// Request records (their member lists also describe the routes in the API document).
struct RequestLogin {
  std::string username;
  std::string password;
  bool is_remember = false;
  static auto fields() {
    return std::make_tuple(
        ::tools::rest_service::field("Username", &RequestLogin::username, {.json = "username", .mod = "trim"}),
        ::tools::rest_service::field("Password", &RequestLogin::password, {.json = "password", .mod = "trim"}),
        ::tools::rest_service::field("IsRemember", &RequestLogin::is_remember, {.json = "is_remember"}));
  }
};

struct RequestResendPassword {
  std::string username;
  static auto fields() {
    return std::make_tuple(::tools::rest_service::field("Username", &RequestResendPassword::username,
                                                        {.json = "username", .binding = "required", .mod = "trim"}));
  }
};

// The new password follows the rules of a new user's password.
struct RequestChangePassword {
  std::string code;
  std::string password;
  static auto fields() {
    return std::make_tuple(
        ::tools::rest_service::field("Code", &RequestChangePassword::code, {.json = "code"}),
        ::tools::rest_service::field("Password", &RequestChangePassword::password,
                                     {.json = "password", .binding = "required,min=6,password-custom", .mod = "trim"}));
  }
};

}  // namespace manager::api::http::client_api::auth
