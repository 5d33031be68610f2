/*
 * Takes the user name as already proven, with no password or e-mail, and runs the shared
 * login_local with the ordinary session lifetime.
 */
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"

namespace manager::internal::use_cases::auth_use_cases {

Result<ResultLogin> ExternalUseCase::LoginCustomClientREC(const Ctx& ctx, const std::string& username) const {
  Identity id{username, std::nullopt, kAuthMethodCustomClientREC, "LoginCustomClientREC",
              "createUserFromCustomClientREC"};
  return login_local(ctx, id, s_.session_lifetime);
}

}  // namespace manager::internal::use_cases::auth_use_cases
