/*
 * Serves the two steps of an OpenID Connect log-in. The first hands the client the provider's URL
 * in a 200 JSON body, not an HTTP redirect; the second trades the returned state and code for a
 * session.
 */
#include "manager/backend/api/http/client-api/auth/external.hpp"

#include <nlohmann/json.hpp>

namespace manager::api::http::client_api::auth {

void ExternalHandler::OIDCAuthRedirect(::tools::http::Context& c) const {
  auto url = uc_->OIDCAuthRedirect(c.ctx(), std::string(c.param("provider_name")));
  if (!url) {
    rest_->ResponseError(c, url.error());
    return;
  }
  c.json(200, {{"redirect_url", *url}});
}

void ExternalHandler::OIDCAuthorize(::tools::http::Context& c) const {
  auto r = uc_->OIDCAuthorize(c.ctx(), std::string(c.param("provider_name")), std::string(c.query("state")),
                              std::string(c.query("code")));
  if (!r) {
    rest_->ResponseError(c, r.error());
    return;
  }
  answer(c, *r, {{"auth_backend", "openID"}});
}

}  // namespace manager::api::http::client_api::auth
