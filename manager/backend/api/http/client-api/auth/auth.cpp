// The helpers first: they name ::tools without the leading colons.
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/helpers/text.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::api::http::client_api::auth {

namespace se = ::tools::server_errors;
namespace helpers = ::manager::internal::helpers;

Handler::Handler(Deps deps, Settings settings) : d_(std::move(deps)), s_(settings) {
  ::tools::di::NotNil(d_.rest);
  ::tools::di::NotNil(d_.jwt);
  ::tools::di::NotNil(d_.sessions);
  ::tools::di::NotNil(d_.users);
  dummy_hash_ = helpers::HashPassword(helpers::RandomString(16)).value_or("");
}

void SetAuthSessionCookie(::tools::http::Context& c, const std::string& token, std::chrono::seconds lifetime) {
  std::string cookie = fmt::format("token={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax", token, lifetime.count());
  c.response().headers.add("Set-Cookie", cookie);
}

void Handler::LoginStandard(::tools::http::Context& c) const {
  if (!s_.api_method_active) {
    d_.rest->ResponseError(c, se::Forbidden("the password log-in is switched off").error());
    return;
  }
  auto body = c.json_body();
  if (!body || !body->is_object()) {
    d_.rest->ResponseError(c, se::BadRequest(body ? "body is not an object" : body.error().what()).error());
    return;
  }
  auto text = [&](const char* key) -> std::string {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? helpers::TrimSpace(it->get<std::string>()) : "";
  };
  const std::string username = text("username"), password = text("password");
  const bool remember = body->contains("is_remember") && (*body)["is_remember"].is_boolean() &&
                        (*body)["is_remember"].get<bool>();

  auto found = d_.users->GetByName(c.ctx(), username);
  if (!found) {
    d_.rest->ResponseError(c, found.error().wrap("auth_use_cases useCase LoginPassword GetByName failed"));
    return;
  }
  // An unknown name is checked against a dummy hash, so timing does not tell which names exist.
  const bool ok = helpers::CheckPassword(found->found ? found->user.PasswordHash : dummy_hash_, password);
  if (!found->found || !ok) {
    d_.rest->ResponseError(c, se::ServiceError("unauthorized", "Wrong credentials",
                                               "Unable to authenticate user with provided authentication credentials",
                                               401)
                                  .error());
    return;
  }
  const auto lifetime = remember ? s_.remember_lifetime : s_.session_lifetime;
  auto token = d_.jwt->IssueJWT({found->user.Base.Id});
  if (!token) {
    d_.rest->ResponseError(c, token.error().wrap("auth_use_cases useCase LoginPassword issueTokenAndSaveSession failed"));
    return;
  }
  // One step: the earlier session of this name ends as the new one starts.
  if (auto s = d_.sessions->ReplaceSession(found->user.Username, *token, lifetime); !s) {
    d_.rest->ResponseError(c, s.error()
                                  .wrap("auth_use_cases useCase issueTokenAndSaveSession SetAuthorizedUser failed")
                                  .wrap("auth_use_cases useCase LoginPassword issueTokenAndSaveSession failed"));
    return;
  }
  SetAuthSessionCookie(c, *token, lifetime);
  nlohmann::ordered_json row = found->user;
  c.json_ordered(200, {{"access_token", *token}, {"token_type", ""}, {"row", row}});
}

void Handler::Logout(::tools::http::Context& c) const {
  auto fail = [&](std::optional<std::string> error = std::nullopt) {
    auto e = se::BadRequest("Fail to logout");
    if (error) e.Errors = *error;
    d_.rest->ResponseError(c, e.error());
  };
  auto token = d_.jwt->JWTExtractUserToken(c);
  if (!token) return fail();
  auto username = d_.sessions->GetUserByToken(*token);
  if (!username || !d_.sessions->DeleteAuthorizedUser(*token, *username)) return fail();
  auto id = d_.jwt->JWTExtractUserId(*token);
  if (!id) return fail(id.error().what());
  c.response().headers.add("Set-Cookie", "token=deleted; Path=/; Max-Age=0; HttpOnly");
  auto user = d_.users->GetByIdWithGroups(c.ctx(), *id);
  if (!user) {
    d_.rest->ResponseError(c, user.error());
    return;
  }
  c.status(200);
}

}  // namespace manager::api::http::client_api::auth
