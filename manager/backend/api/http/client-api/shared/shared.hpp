#pragma once
// The public share-link routes: GET /api/v1/shared/:hash (what the front end needs to open the link) and
// POST /api/v1/shared/:hash/auth (unlocks a password link: answers the share token and sets the cookie
// "shared-access-token").

#include <memory>
#include <string>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"
#include "manager/backend/internal/use-cases/shared-use-case/shared_use_case.hpp"

namespace manager::api::http::client_api::shared {

class Handler {
 public:
  Handler(std::shared_ptr<::manager::internal::use_cases::shared_use_case::Interface> use_case,
          std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links,
          // Failed password attempts per link and client address (none: not limited).
          std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> login_limit = nullptr);
  void GetByHash(::tools::http::Context& c) const;
  void Auth(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::manager::internal::use_cases::shared_use_case::Interface> uc_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links_;
  std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> login_limit_;
};

// Request records (their member lists also describe the routes in the API document).
struct RequestAuth {
  std::string password;
  static auto fields() {
    return std::make_tuple(::tools::rest_service::field("Password", &RequestAuth::password,
                                                        {.json = "password", .binding = "required", .mod = "trim"}));
  }
};

}  // namespace manager::api::http::client_api::shared
