/*
 * Holds the steps of an external log-in once the identity is known. login_local runs
 * find_or_create and then issue_session inside one transaction, and calls publish_created only
 * after the commit, so no event names a user that was rolled back. The Identity handed along
 * carries the method a found user must match and the names used in error texts.
 */
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/session.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::use_cases::auth_use_cases {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;

// directory_ is built from s_, not from the moved-from argument, so s_ must stay declared before
// it. The OpenID Connect members go unchecked because they may be empty.
ExternalUseCase::ExternalUseCase(ExternalDeps deps, ExternalSettings settings)
    : d_(std::move(deps)), s_(std::move(settings)), directory_(std::make_unique<LdapDirectory>(s_.ldap)) {
  ::tools::di::NotNil(d_.injector);
  ::tools::di::NotNil(d_.users);
  ::tools::di::NotNil(d_.users_producer);
  ::tools::di::NotNil(d_.jwt);
  ::tools::di::NotNil(d_.sessions);
  // Calling an empty std::function throws, so missing loggers become ones that do nothing.
  if (!d_.error_log) d_.error_log = [](const std::string&) {};
  if (!d_.warn_log) d_.warn_log = [](const std::string&) {};
}

Error MethodMismatch() {
  return se::ServiceError(se::kUnauthorized, "Wrong credentials", "The user is registered for another log-in method",
                          401)
      .error();
}

// created is reset first, so an early return cannot leave an old true behind.
Result<models::Users> ExternalUseCase::find_or_create(const Ctx& tx, const Identity& id, bool& created) const {
  created = false;
  auto found = d_.users->GetByName(tx, id.username);
  if (!found)
    return ::tools::platform::fail_wrap(found.error(),
                                        fmt::format("auth_use_cases useCase {} GetByName failed", id.op));
  if (found->found) {
    // An identity from outside never takes over a local account of another method ("admin" included).
    if (found->user.AuthMethod != id.method) {
      d_.warn_log(
          fmt::format("auth_use_cases useCase {}: user {:?} (id {}) is registered for the method {:?}, "
                      "not {:?}; log-in refused",
                      id.op, id.username, found->user.Base.Id, found->user.AuthMethod, id.method));
      return std::unexpected(MethodMismatch());
    }
    return std::move(found->user);
  }
  const std::string outer = fmt::format("auth_use_cases useCase {} {} failed", id.op, id.create);
  // The producer is asked before the insert: if it is broken, the log-in fails with no user
  // written.
  if (auto b = d_.users_producer->Broken(); !b) {
    return std::unexpected(
        b.error().wrap(fmt::format("auth_use_cases useCase {} Broken failed", id.create)).wrap(outer));
  }
  models::Users user;
  user.Username = id.username;
  user.AuthMethod = id.method;
  user.Email = id.email;
  // Nothing else here sets Base.Id, which login_local later publishes.
  if (auto st = d_.users->Create(tx, user); !st) {
    return std::unexpected(
        st.error().wrap(fmt::format("auth_use_cases useCase {} Create failed", id.create)).wrap(outer));
  }
  created = true;
  return user;
}

Result<std::string> ExternalUseCase::issue_session(const Ctx& ctx, const models::Users& user,
                                                   std::chrono::seconds lifetime, const char* op) const {
  const std::string context = fmt::format("auth_use_cases useCase {} issueTokenAndSaveSession failed", op);
  auto token = issueTokenAndSaveSession(ctx, SessionStores{d_.jwt, d_.sessions}, lifetime, user);
  if (!token) return ::tools::platform::fail_wrap(token.error(), context);
  return token;
}

// A failure is only logged: the user is already committed and has a session, so the log-in still
// succeeds.
void ExternalUseCase::publish_created(const Ctx& ctx, const Identity& id, std::uint64_t user_id) const {
  if (auto st = d_.users_producer->EventCreate(ctx, user_id); !st) {
    d_.error_log(fmt::format("auth_use_cases useCase {} EventCreate failed: {}", id.create, st.error().what()));
  }
}

Result<ResultLogin> ExternalUseCase::login_local(const Ctx& ctx, const Identity& id,
                                                 std::chrono::seconds lifetime) const {
  ResultLogin out;
  out.TokenLifetime = lifetime;
  bool created = false;
  // The session is the transaction's last step: a failure to store it undoes the user's creation.
  auto st = d_.injector->Transaction(ctx, [&](const Ctx& tx) -> Status {
    // Both steps get tx, not ctx, so that they run within the transaction.
    auto user = find_or_create(tx, id, created);
    if (!user) return std::unexpected(user.error());
    auto token = issue_session(tx, *user, lifetime, id.op);
    if (!token) return std::unexpected(token.error());
    // Filled only after both steps succeeded, so a non-empty out.Token tells the failure branch
    // below that a session was stored and must be ended.
    out.User = std::move(*user);
    out.Token = std::move(*token);
    return {};
  });
  if (!st) {
    // The session may have been stored before a failed commit: end it.
    if (!out.Token.empty())
      (void)d_.sessions->DeleteAuthorizedUser(ctx.without_cancel().with_timeout(kSessionCleanupTimeout), out.Token,
                                              out.User.Username);
    return std::unexpected(st.error());
  }
  if (created) publish_created(ctx, id, out.User.Base.Id);
  return out;
}

}  // namespace manager::internal::use_cases::auth_use_cases
