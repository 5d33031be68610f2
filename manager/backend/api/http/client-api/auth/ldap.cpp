/*
 * Turns a directory log-in request into a use-case call and its reply. The route switch comes
 * first, then the JSON body is read into trimmed credentials, then the optional attempt limiter
 * may refuse. The log-in's outcome is reported back to the limiter before the reply is written. A
 * failing step sends its own error and returns, so later steps do not run.
 */
#include "manager/backend/internal/helpers/text.hpp"
#include "manager/backend/api/http/client-api/auth/external.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::api::http::client_api::auth {

namespace se = ::tools::server_errors;

void ExternalHandler::LoginLDAP(::tools::http::Context& c) const {
  if (!s_.ldap_active) {
    rest_->ResponseError(c, se::Forbidden("the directory log-in is switched off").error());
    return;
  }
  auto body = c.json_body();
  if (!body || !body->is_object()) {
    auto e = se::BadRequest("received unexpected data types");
    if (!body) e.with_source(body.error());
    rest_->ResponseError(c, e.error());
    return;
  }
  std::string username, password;
  bool remember = false;
  // A missing or null key leaves its string empty and goes on; a value of another type is refused.
  for (auto [key, target] : {std::pair{"username", &username}, std::pair{"password", &password}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) {
      rest_->ResponseError(c, se::BadRequest("received unexpected data types").error());
      return;
    }
    *target = ::manager::internal::helpers::TrimSpace(it->get<std::string>());
  }
  if (auto it = body->find("is_remember"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      rest_->ResponseError(c, se::BadRequest("received unexpected data types").error());
      return;
    }
    remember = it->get<bool>();
  }
  const std::string client = c.client_ip();
  if (s_.login_limit) {
    // Asked before the log-in, with the trimmed name, so " ann " and "ann" share a count.
    if (auto st = s_.login_limit->Check(c.ctx(), "ldap", username, client); !st) {
      rest_->ResponseError(c, st.error());
      return;
    }
  }
  auto r = uc_->LoginLDAP(c.ctx(), username, password, remember);
  // Runs ahead of the failure return, so both outcomes are recorded; null stands for success.
  if (s_.login_limit) s_.login_limit->Record(c.ctx(), "ldap", username, client, r ? nullptr : &r.error());
  if (!r) {
    rest_->ResponseError(c, r.error());
    return;
  }
  answer(c, *r, {{"auth_backend", "LDAP"}});
}

}  // namespace manager::api::http::client_api::auth
