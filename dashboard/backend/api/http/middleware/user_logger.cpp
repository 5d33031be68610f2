/*
 * Gives an authorized request an audit logger that carries the user's login and id, and passes it
 * on to the code behind the route. The handler made here runs the wrapped authorization first,
 * then looks up the login and stores the logger in the request context. RequestUserContext later
 * picks it up, so it must be called after that handler. A missing id or login is logged as a
 * warning and the request goes on without an audit logger.
 */
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::api::http::middleware {

namespace {
constexpr const char* kUserLoggerKey = "user_logger";
}

std::shared_ptr<const AuditLogger> TryGetUserLogger(const ::tools::http::Context& c) {
  // The type must match the one stored by the handler exactly, including the const.
  if (const auto* l = c.get_as<std::shared_ptr<const AuditLogger>>(kUserLoggerKey)) return *l;
  return nullptr;
}

UserLogger::UserLogger(UsernameLookup usernames, std::function<AuditLogger()> audit,
                       std::shared_ptr<::tools::logging::Logger> log)
    : usernames_(std::move(usernames)), audit_(std::move(audit)), log_(::tools::di::NotNil(std::move(log))) {
  // Calling an empty std::function would throw on the first request, so it is refused at
  // construction.
  if (!usernames_ || !audit_) throw std::invalid_argument("middleware NewUserLoggerMiddleware: collaborator is nil!");
}

::tools::middleware::AuthorizationHandler UserLogger::AddUserLoggerIf(
    ::tools::middleware::AuthorizationHandler inner) const {
  // The handler keeps a plain pointer to this object, which must therefore outlive it.
  return [this, inner = std::move(inner)](::tools::http::Context& c) {
    if (!inner(c)) return false;
    const auto& info = ::tools::middleware::MustGetUserAccessInfo(c);
    if (!info.user_id) {
      log_->warn("AddUserLoggerIf nil accessInfo.userId");
      return true;
    }
    auto uc = ::tools::user_context::UserContext::New(
        c.ctx(),
        {::tools::user_context::WithUserInfo(std::make_shared<const ::tools::user_context::UserAccessInfo>(info))});
    auto login = usernames_(uc, *info.user_id);
    if (!login) {
      log_->warnf("AddUserLoggerIf get username error: {}", login.error().what());
      return true;
    }
    if (login->empty()) {  // not in the users mirror (yet): served, but nothing to audit it under
      log_->warnf("AddUserLoggerIf no username of user {}", *info.user_id);
      return true;
    }
    auto logger =
        std::make_shared<const AuditLogger>(audit_().WithFields({{"userLogin", *login}, {"userID", *info.user_id}}));
    c.set(kUserLoggerKey, logger);
    return true;
  };
}

::tools::user_context::UserContext RequestUserContext(const ::tools::http::Context& c) {
  namespace uc = ::tools::user_context;
  ::tools::platform::Ctx ctx = c.ctx();
  if (auto logger = TryGetUserLogger(c)) ctx = uc::WithUserLogger(ctx, *logger);
  return uc::UserContext::New(
      ctx,
      {uc::WithUserInfo(std::make_shared<const uc::UserAccessInfo>(::tools::middleware::MustGetUserAccessInfo(c)))});
}

}  // namespace dashboard::api::http::middleware
