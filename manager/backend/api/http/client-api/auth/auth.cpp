/*
 * Turns password log-in, log-out and reset requests into calls on the use cases, and their
 * outcomes into a cookie, a JSON body and an audit record. The password routes go through
 * refuse_when_off and then bind a JSON body; log-out does neither, so a session can still be ended
 * while the password method is off. A failure is answered through the REST service and returns at
 * once, so audit records are written only on the success path. A handler keeps nothing between
 * requests except its dependencies and settings.
 */
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"

namespace manager::api::http::client_api::auth {

namespace se = ::tools::server_errors;
namespace rs = ::tools::rest_service;
using ::tools::logging::user_logger::AuditParam;

namespace {

using ::manager::api::http::middleware::kRequestHttpsKey;

}  // namespace

// Four dependencies are required; audit, get_user and login_limit may be empty and are tested
// where they are used.
Handler::Handler(Deps deps, Settings settings) : d_(std::move(deps)), s_(settings) {
  ::tools::di::NotNil(d_.rest);
  ::tools::di::NotNil(d_.use_case);
  ::tools::di::NotNil(d_.jwt);
  ::tools::di::NotNil(d_.users);
}

void setAuthSessionCookie(::tools::http::Context& c, const std::string& token, std::chrono::seconds lifetime) {
  // The flag must be on the context before this runs; without it the cookie goes out without
  // Secure.
  const bool secure = c.get_bool(kRequestHttpsKey);
  // The third placeholder brings its own leading space and semicolon, so both forms read well:
  // "HttpOnly; Secure; SameSite=Lax" or "HttpOnly; SameSite=Lax".
  c.response().headers.add("Set-Cookie", fmt::format("token={}; Path=/; Max-Age={}; HttpOnly;{} SameSite=Lax", token,
                                                     lifetime.count(), secure ? " Secure;" : ""));
}

void clearAuthSessionCookie(::tools::http::Context& c) {
  const bool secure = c.get_bool(kRequestHttpsKey);
  c.response().headers.add("Set-Cookie", secure ? "token=deleted; Path=/; Max-Age=0; HttpOnly; Secure"
                                                : "token=deleted; Path=/; Max-Age=0; HttpOnly");
}

// True means the 403 has already been written, so the caller must return without touching the
// response.
bool Handler::refuse_when_off(::tools::http::Context& c) const {
  if (s_.api_method_active) return false;
  d_.rest->ResponseError(c, se::Forbidden("the password log-in is switched off").error());
  return true;
}

void Handler::audit(const ::tools::http::Context& c, const std::string& action, const std::vector<AuditParam>& params,
                    const ::manager::internal::models::Users& user) const {
  if (d_.audit) d_.audit(c.ctx(), action, params, user);
}

void Handler::LoginStandard(::tools::http::Context& c) const {
  if (refuse_when_off(c)) return;
  RequestLogin req;
  if (auto st = d_.rest->Bind(c, req, rs::BindKind::JSON); !st) return d_.rest->ResponseError(c, st.error());
  const std::string client = c.client_ip();
  // Checked before the password is tried, so a caller past the limit gets no verdict even on a
  // correct password.
  if (d_.login_limit) {
    if (auto st = d_.login_limit->Check(c.ctx(), "api", req.username, client); !st)
      return d_.rest->ResponseError(c, st.error());
  }
  auto r = d_.use_case->LoginPassword(c.ctx(), req.username, req.password, req.is_remember);
  // Runs for both outcomes, hence before the early return, and with the same name and address as
  // Check. A null error reports a success.
  if (d_.login_limit) d_.login_limit->Record(c.ctx(), "api", req.username, client, r ? nullptr : &r.error());
  if (!r) return d_.rest->ResponseError(c, r.error());
  setAuthSessionCookie(c, r->Token, r->TokenLifetime);
  nlohmann::ordered_json row = r->User;
  c.json_ordered(200, {{"access_token", r->Token}, {"token_type", ""}, {"row", row}});
  audit(c, "Login", {{"auth_backend", "api"}}, r->User);
}

void Handler::Logout(::tools::http::Context& c) const {
  auto fail = [&](std::optional<::tools::platform::Error> error = std::nullopt) {
    d_.rest->ResponseError(c, se::BadRequest("Fail to logout", std::move(error)).error());
  };
  auto token = d_.jwt->JWTExtractUserToken(c);
  if (!token) return fail();
  // A token that does not verify, or is not the live session of the user it names, ends nothing.
  auto id = d_.jwt->JWTExtractUserId(*token);
  if (!id) return fail(id.error());
  // The session ends first and the cookie is cleared after it, so a refused log-out leaves the
  // browser's cookie alone.
  if (!d_.use_case->Logout(c.ctx(), *token)) return fail();
  clearAuthSessionCookie(c);
  auto user = d_.get_user ? d_.get_user(c.ctx(), *id) : d_.users->GetByIdWithGroups(c.ctx(), *id);
  if (!user) return d_.rest->ResponseError(c, user.error());
  c.status(200);
  audit(c, "Logout", {}, *user);
}

void Handler::ResendPassword(::tools::http::Context& c) const {
  if (refuse_when_off(c)) return;
  RequestResendPassword req;
  if (auto st = d_.rest->Bind(c, req, rs::BindKind::JSON); !st) return d_.rest->ResponseError(c, st.error());
  if (auto st = d_.use_case->ResendPassword(c.ctx(), c.client_ip(), req.username); !st) {
    return d_.rest->ResponseError(c, st.error());
  }
  c.json(200, nlohmann::json::object());
}

void Handler::ChangePassword(::tools::http::Context& c) const {
  if (refuse_when_off(c)) return;
  RequestChangePassword req;
  if (auto st = d_.rest->Bind(c, req, rs::BindKind::JSON); !st) return d_.rest->ResponseError(c, st.error());
  auto r = d_.use_case->ChangePassword(c.ctx(), c.client_ip(), req.code, req.password);
  if (!r) return d_.rest->ResponseError(c, r.error());
  // The new session's token travels in the body only; this route sets no cookie.
  c.json(200, {{"token", r->Token}});
  audit(c, "ChangePassword", {}, r->User);
}

}  // namespace manager::api::http::client_api::auth
