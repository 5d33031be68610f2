#include "manager/backend/api/http/client-api/auth/external.hpp"

#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::api::http::client_api::auth {

namespace se = ::tools::server_errors;

void ExternalHandler::LoginCustomClientREC(::tools::http::Context& c) const {
  if (!s_.custom_client_rec_active) {
    // Switched off, the route is not there: the engine's own answer for an unknown path.
    c.text(404, "404 page not found");
    return;
  }
  // The header is believed only from the front proxies listed for it.
  if (!s_.allowed_senders.contains(c.client_ip())) {
    rest_->ResponseError(c, se::Forbidden("the log-in header is not accepted from this address").error());
    return;
  }
  const std::string value(c.header(s_.custom_client_rec_header));
  if (s_.custom_client_rec_header.empty() || value.empty()) {
    rest_->ResponseError(c,
                         se::ServiceError(se::kBadRequest, "Empty header",
                                          fmt::format("Expected non empty header {}", s_.custom_client_rec_header), 400)
                             .error());
    return;
  }
  auto r = uc_->LoginCustomClientREC(c.ctx(), value);
  if (!r) {
    rest_->ResponseError(c, r.error());
    return;
  }
  answer(c, *r, {});
}

}  // namespace manager::api::http::client_api::auth
