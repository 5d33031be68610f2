/*
 * Probes a service by fetching a fixed path on its back URL and turns the outcome into a Status. A
 * bad URL, a failed request and an answer other than 200 each give an error that names the back
 * URL.
 */
#include "gateway/internal/remote/remote-discovery/client.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "gateway/internal/remote/url.hpp"

namespace gateway::internal::remote::remote_discovery {

using tools::platform::fail;
using tools::platform::fail_wrap;

Client::Client(std::shared_ptr<tools::http_client::Client> http) : HttpClient_(tools::di::NotNil(std::move(http))) {}

tools::platform::Status Client::Check(const tools::platform::Ctx& ctx, const std::string& back_url) {
  auto url = with_path(back_url, "/api/health-check", true);
  if (!url) return fail_wrap(url.error(), fmt::format("remote_discovery Client Check Parse {} failed", back_url));
  auto r = HttpClient_->get(ctx, *url);
  if (!r) return fail_wrap(r.error(), fmt::format("remote_discovery Client Check Get {} failed", back_url));
  if (r->status != 200)
    return fail(fmt::format("remote_discovery Client Check failed: {} - {}", back_url, r->status_line()));
  return {};
}

}  // namespace gateway::internal::remote::remote_discovery
