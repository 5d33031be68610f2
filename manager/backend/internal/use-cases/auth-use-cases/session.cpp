/*
 * Signs a token for the user's id first and stores it second, so a signing failure leaves the
 * earlier session untouched.
 */
#include "manager/backend/internal/use-cases/auth-use-cases/session.hpp"

namespace manager::internal::use_cases::auth_use_cases {

using ::tools::platform::fail_wrap;

::tools::platform::Result<std::string> issueTokenAndSaveSession(const ::tools::platform::Ctx& ctx,
                                                                const SessionStores& stores,
                                                                std::chrono::seconds lifetime,
                                                                const ::manager::internal::models::Users& user) {
  auto token = stores.jwt->IssueJWT({user.Base.Id});
  if (!token) return std::unexpected(token.error());
  // The token reaches the caller only after the store has accepted it. When ReplaceSession fails,
  // the signed token is dropped and only the error is returned.
  if (auto st = stores.sessions->ReplaceSession(ctx, user.Base.Id, user.Username, *token, lifetime); !st) {
    return fail_wrap(st.error(), "auth_use_cases useCase issueTokenAndSaveSession SetAuthorizedUser failed");
  }
  return token;
}

}  // namespace manager::internal::use_cases::auth_use_cases
