#pragma once
// The external log-in methods: the directory (LDAP / Active Directory simple bind), the trusted header
// set by a front proxy, and OpenID Connect. Each finds the local user by name, creates it on the first
// log-in and issues a session.
//
//   ExternalUseCase uc(deps, settings);
//   auto r = uc.LoginLDAP(ctx, "alice@example.test", "secret", false);   // ResultLogin or an error
//
// A local user logs in through a method only when its auth_method is that method's: a password user or
// "admin" is never taken over by a directory, header or provider identity of the same name (401).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/auth_use_cases.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/ldap_client.hpp"

namespace manager::internal::cache::openid_state_cache {
class SessionDataProvider;
}
namespace manager::internal::services::oidc_service {
class Registry;
}

namespace manager::internal::use_cases::auth_use_cases {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// Bound of ending a session that a failed log-in stored, run even when the request's context has ended.
inline constexpr std::chrono::seconds kSessionCleanupTimeout{10};

inline constexpr const char* kAuthMethodLDAP = "ldap";
inline constexpr const char* kAuthMethodCustomClientREC = "custom_client_rec";
inline constexpr const char* kAuthMethodOIDC = "openIDConnect";

struct ExternalSettings {
  std::chrono::seconds session_lifetime{1800};            // session_expire_seconds
  std::chrono::seconds remember_lifetime{7 * 24 * 3600};  // log-ins with is_remember
  LdapSettings ldap;
};

struct ExternalDeps {
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::users_repo::Repository> users;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> users_producer;
  std::shared_ptr<tools::jwt_service::Service> jwt;
  std::shared_ptr<repository::token_repo::Interface> sessions;
  // OpenID Connect (may stay empty while no provider is configured).
  std::shared_ptr<services::oidc_service::Registry> oidc;
  std::shared_ptr<cache::openid_state_cache::SessionDataProvider> oidc_state;
  std::function<void(const std::string&)> error_log;
  std::function<void(const std::string&)> warn_log;
};

class ExternalUseCase {
 public:
  ExternalUseCase(ExternalDeps deps, ExternalSettings settings);

  Result<ResultLogin> LoginLDAP(const Ctx& ctx, const std::string& username, const std::string& password,
                                bool remember) const;
  Result<ResultLogin> LoginCustomClientREC(const Ctx& ctx, const std::string& username) const;
  // The provider's authorization URL (a fresh state and nonce are stored for 120 s).
  Result<std::string> OIDCAuthRedirect(const Ctx& ctx, const std::string& provider_name) const;
  Result<ResultLogin> OIDCAuthorize(const Ctx& ctx, const std::string& provider_name, const std::string& state,
                                    const std::string& code) const;

  const ExternalSettings& settings() const { return s_; }

 private:
  struct Identity {
    std::string username;
    std::optional<std::string> email;
    const char* method;
    const char* op;      // "LoginLDAP"
    const char* create;  // "createUserFromLDAP"
  };
  // Finds or creates the user inside the caller's transaction; created tells whether it was made.
  Result<models::Users> find_or_create(const Ctx& tx, const Identity& id, bool& created) const;
  // Signs a session token and stores it, ending the name's earlier session.
  Result<std::string> issue_session(const Ctx& ctx, const models::Users& user, std::chrono::seconds lifetime,
                                    const char* op) const;
  void publish_created(const Ctx& ctx, const Identity& id, std::uint64_t user_id) const;
  Result<ResultLogin> login_local(const Ctx& ctx, const Identity& id, std::chrono::seconds lifetime) const;

  ExternalDeps d_;
  ExternalSettings s_;
  std::unique_ptr<LdapDirectory> directory_;
};

// The audit record's error text of a refused takeover, and the 401 answer for it.
::tools::platform::Error MethodMismatch();

}  // namespace manager::internal::use_cases::auth_use_cases
