/*
 * Checks the name and password through directory_ and, once they are accepted, hands the typed
 * name as an Identity to login_local for the rest of the log-in. A directory error and a refused
 * password leave by different returns, so an outage is not reported as wrong credentials.
 */
#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"

namespace manager::internal::use_cases::auth_use_cases {

namespace se = ::tools::server_errors;

Result<ResultLogin> ExternalUseCase::LoginLDAP(const Ctx& ctx, const std::string& username, const std::string& password,
                                               bool remember) const {
  // A NUL would cut the name or the password where the directory library reads them.
  if (username.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return std::unexpected(se::BadRequest("user name and password must not contain a NUL character").error());
  }
  auto ok = directory_->Authenticate(username, password);
  if (!ok) return ::tools::platform::fail_wrap(ok.error(), "auth_use_cases useCase LoginLDAP Authenticate failed");
  if (!*ok) {
    return std::unexpected(se::ServiceError(se::kUnauthorized, "Wrong credentials",
                                            "Active directory authentication failed on AD service", 401)
                               .error());
  }
  // The e-mail stays empty because the bind reads no attribute. The name goes in as typed, without
  // a domain added for the bind.
  Identity id{username, std::nullopt, kAuthMethodLDAP, "LoginLDAP", "createUserFromLDAP"};
  return login_local(ctx, id, remember ? s_.remember_lifetime : s_.session_lifetime);
}
}  // namespace manager::internal::use_cases::auth_use_cases
