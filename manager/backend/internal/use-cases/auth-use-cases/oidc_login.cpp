/*
 * Carries out both halves of an OpenID Connect log-in: OIDCAuthRedirect starts it at the provider,
 * and OIDCAuthorize finishes it with the returned state and code. The two halves share the
 * oidc_state store, where the state leads back to the nonce that the ID token must carry. The user
 * and the provider's authentication details are written in one transaction, and the session is
 * issued only after that has succeeded.
 */
#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/services/oidc-service/oidc_service.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"

namespace manager::internal::use_cases::auth_use_cases {

namespace se = ::tools::server_errors;
using ::tools::platform::fail_wrap;

namespace {

::tools::platform::Error unknown_provider(const std::string& name) {
  return se::ServiceError(se::kBadRequest, "Unknown openid-connect provider",
                          fmt::format("Provider {} is not configured, please check server config", name), 401)
      .error();
}

::tools::platform::Error invalid_request(const char* message) {
  return se::ServiceError(se::kBadRequest, "invalid oidc authentication request", message, 400).error();
}

}  // namespace

Result<std::string> ExternalUseCase::OIDCAuthRedirect(const Ctx& ctx, const std::string& provider_name) const {
  auto p = d_.oidc ? d_.oidc->Find(provider_name) : nullptr;
  // A missing OIDC service, a name it does not know and a missing state store all end in the same
  // error, and p is not used before this test.
  if (!p || !d_.oidc_state) return std::unexpected(unknown_provider(provider_name));
  return p->AuthorizeRedirect(ctx, *d_.oidc_state);
}

Result<ResultLogin> ExternalUseCase::OIDCAuthorize(const Ctx& ctx, const std::string& provider_name,
                                                   const std::string& state, const std::string& code) const {
  auto p = d_.oidc ? d_.oidc->Find(provider_name) : nullptr;
  if (!p || !d_.oidc_state) return std::unexpected(unknown_provider(provider_name));
  // The state's entry is gone from here on, whatever happens next.
  auto nonce = d_.oidc_state->GetSessionData(ctx, state);
  if (!nonce) return fail_wrap(nonce.error(), "auth_use_cases useCase OIDCAuthorize GetSessionData failed");
  auto tokens = p->FetchTokens(ctx, code);
  if (!tokens) return fail_wrap(tokens.error(), "auth_use_cases useCase OIDCAuthorize FetchTokens failed");
  auto id_token = p->VerifyIDToken(ctx, tokens->second);
  if (!id_token) return fail_wrap(id_token.error(), "auth_use_cases useCase OIDCAuthorize VerifyIDToken failed");
  // Ties the ID token to the log-in that this state belongs to: a token that verifies but was
  // issued for another request carries another nonce.
  if (id_token->Nonce != *nonce) return std::unexpected(invalid_request("nonce mismatch"));
  const auto& claims = id_token->Claims;
  auto common = p->GetCommonClaims(claims);
  // This name becomes the user name of the Identity below, so an empty one must not get as far as
  // find_or_create.
  if (common.PreferredUsername.empty()) return std::unexpected(invalid_request("received empty preferred username"));
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::seconds>(id_token->Expiry - std::chrono::system_clock::now());
  // The session lives as long as the ID token. The cast cuts towards zero, so a token with 0.9
  // seconds left counts as 0 and is refused like an expired one.
  if (lifetime.count() <= 0) {
    return fail_wrap(::tools::platform::Error("oidc: token is expired"),
                     "auth_use_cases useCase OIDCAuthorize VerifyIDToken failed");
  }

  Identity id{common.PreferredUsername, common.Email.empty() ? std::nullopt : std::optional<std::string>(common.Email),
              kAuthMethodOIDC, "OIDCAuthorize", "createUserFromOIDC"};
  ResultLogin out;
  out.TokenLifetime = lifetime;
  bool created = false;
  auto st = d_.injector->Transaction(ctx, [&](const Ctx& tx) -> Status {
    // Runs in the same transaction as SetAuthenticationDetails, so a user created here is not kept
    // when storing the details fails.
    auto user = find_or_create(tx, id, created);
    if (!user) return std::unexpected(user.error());
    services::oidc_service::oidc::AuthenticationDetails details{tokens->first, claims, *user};
    if (auto h = p->SetAuthenticationDetails(tx, details); !h) {
      return fail_wrap(h.error(), "auth_use_cases useCase OIDCAuthorize SetAuthenticationDetails failed");
    }
    // Moved only now, since the details above are built from *user.
    out.User = std::move(*user);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Only a log-in that went through ends the user's earlier session.
  auto token = issue_session(ctx, out.User, lifetime, "OIDCAuthorize");
  if (!token) return std::unexpected(token.error());
  out.Token = std::move(*token);
  if (created) publish_created(ctx, id, out.User.Base.Id);
  return out;
}

}  // namespace manager::internal::use_cases::auth_use_cases
