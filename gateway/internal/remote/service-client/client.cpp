/*
 * Prepares and sends JSON requests to a service known only by name. GetCaller resolves the name
 * through discovery and returns a Caller holding the finished request; nothing is sent to the
 * endpoint itself until Call, which leaves room for VisitRequest in between. The Caller shares
 * ownership of the HTTP client, so it does not depend on the Client that made it.
 */
#include "gateway/internal/remote/service-client/client.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "gateway/internal/remote/url.hpp"

namespace gateway::internal::remote::service_client {

using tools::platform::fail_wrap;

tools::platform::Status Caller::Call(nlohmann::json& result) {
  // The request is not moved out, so the same Caller can send it again.
  auto r = http_->Do(ctx_, req_);
  if (!r) return fail_wrap(r.error(), "service_client client Call httpClient.Do failed");
  // Success is returned here too, so a caller who must tell this case apart has to preset result
  // and compare.
  if (r->status != 200) return {};
  auto j = tools::http_client::parse_json(*r);
  if (!j) return fail_wrap(j.error(), "service_client client Call Decode failed");
  result = std::move(*j);
  return {};
}

Client::Client(std::shared_ptr<use_cases::discovery_use_cases::Interface> discovery,
               std::shared_ptr<tools::http_client::Client> http, remote_manager::ModuleCredentials creds)
    : discovery_(tools::di::NotNil(std::move(discovery))),
      http_(tools::di::NotNil(std::move(http))),
      creds_(std::move(creds)) {}

Result<Caller> Client::GetCaller(const user_context::UserContext& ctx, const std::string& service,
                                 const std::string& path, const nlohmann::json& payload, std::string method) {
  auto s = discovery_->Discovery(ctx, service);
  if (!s) return fail_wrap(s.error(), fmt::format("service_client client GetCaller Discovery {} failed", service));
  auto url = with_path(s->BackURL, join_paths({"/api/v1", path}));
  if (!url) {
    // An unparsable back URL is reported as an internal 500 with the parse error as its source,
    // whereas a discovery error keeps its own identity and is only wrapped.
    tools::server_errors::ServiceError se("internal", "", "", 500);
    se.with_source(url.error().wrap("service_client client GetCaller Parse failed"));
    return std::unexpected(se.error());
  }
  // The default null payload is still serialized, so the body is then the text "null"; an empty
  // method means GET.
  tools::http_client::Request req{.method = method.empty() ? "GET" : method,
                                  .url = *url,
                                  .headers = remote_manager::module_headers(creds_),
                                  .body = payload.dump()};
  req.headers.set("Content-Type", "application/json");
  return Caller(http_, std::move(req), ctx.ctx());
}

}  // namespace gateway::internal::remote::service_client
