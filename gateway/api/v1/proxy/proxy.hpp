#pragma once
// The reverse proxy of ALL /proxy/:module_name/*: the module's back URL plus the raw rest of the path
// and the raw query; plain requests are forwarded and answered with the back end's answer, WebSocket
// handshakes are tunnelled to the same address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/client_ip.hpp"
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/http-upstream/upstream.hpp"
#include "gateway/internal/remote/url.hpp"
#include "gateway/internal/repository/discovery_repo.hpp"
#include "gateway/internal/services/rest-service/rest_service.hpp"

namespace gateway::api::v1::proxy {

using tools::http_upstream::UpstreamClient;
using tools::http_upstream::UpstreamHead;
using tools::http_upstream::UpstreamRequest;
using tools::http_upstream::UpstreamSettings;
using tools::http_upstream::UpstreamSink;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::int64_t GetNumOfWSConnections() const = 0;
  virtual void Proxy(tools::http::Context& c) = 0;
};

struct Settings {
  std::shared_ptr<const tools::http::TrustedProxies> trusted;
  // Origins (scheme://host[:port]) besides the gateway's own host and the registered front URLs.
  std::vector<std::string> allowed_origins;
  std::chrono::milliseconds ws_handshake_timeout = std::chrono::seconds(45);
};

class Handler final : public Interface {
 public:
  Handler(std::shared_ptr<internal::repository::Interface> cache,
          std::shared_ptr<internal::services::rest_service::Service> rest,
          std::shared_ptr<tools::http_client::Client> http, std::shared_ptr<UpstreamClient> upstream,
          std::shared_ptr<tools::logging::Logger> log, Settings settings);

  std::int64_t GetNumOfWSConnections() const override { return numOfWsConnections_->load(); }
  void Proxy(tools::http::Context& c) override;

 private:
  // known: the target's origin when the caller has it, else it is parsed from target.
  void forward(tools::http::Context& c, const std::string& target, bool trusted,
               const internal::remote::Origin* known = nullptr);
  void createWebSocket(tools::http::Context& c, std::string target, bool trusted);
  bool origin_allowed(tools::http::Context& c);

  std::shared_ptr<internal::repository::Interface> discoveryCache_;
  std::shared_ptr<internal::services::rest_service::Service> restService_;
  // The outbound client the handler is built with; proxied requests, over TCP and TLS alike, go through the
  // asynchronous upstream client.
  std::shared_ptr<tools::http_client::Client> httpNetClient_;
  std::shared_ptr<UpstreamClient> upstream_;
  std::shared_ptr<tools::logging::Logger> log_;
  Settings settings_;
  // Shared with the tunnels, which run on the I/O threads and may end after this handler.
  std::shared_ptr<std::atomic<std::int64_t>> numOfWsConnections_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// The canonical form of a header name: each hyphen-separated word with a capital first letter.
std::string canonical_header(std::string_view name);
// Headers that only a trusted peer may pass on: forwarding identity and module credentials.
bool is_identity_header(std::string_view name);
// The raw rest of the path after "/proxy/<module>/", as it arrived (still percent-encoded).
std::string raw_wildcard(std::string_view raw_path);
// The path without its "." and ".." segments (RFC 3986, with percent-encoded dots taken as dots), the rest
// of it kept as it is; none when a ".." would climb above the path's root.
std::optional<std::string> remove_dot_segments(std::string_view path);

}  // namespace gateway::api::v1::proxy
