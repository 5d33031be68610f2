#pragma once
// The one way every log-in method turns an identified user into a session:
//
//   SessionStores stores{jwt, sessions};
//   auto token = issueTokenAndSaveSession(ctx, stores, lifetime, user);   // then setAuthSessionCookie
//
// It signs a session token for the user's id and makes it the user name's only session, in one atomic
// step of the session store (the earlier session of the name ends; two log-ins at once leave one).

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::internal::use_cases::auth_use_cases {

struct SessionStores {
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt;
  std::shared_ptr<::manager::internal::repository::token_repo::Interface> sessions;
};

::tools::platform::Result<std::string> issueTokenAndSaveSession(const ::tools::platform::Ctx& ctx,
                                                                const SessionStores& stores,
                                                                std::chrono::seconds lifetime,
                                                                const ::manager::internal::models::Users& user);

}  // namespace manager::internal::use_cases::auth_use_cases
