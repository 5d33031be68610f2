#pragma once
// The map-tile proxy: every request under /api/v1/tiles/ goes to the one configured tile server and its
// answer streams back. http tile servers through the asynchronous upstream client, on the client
// connection's executor; https ones through libcurl on the `tile-https` executor, the certificate checked
// unless skip_insecure. The caller's credentials (Authorization, Cookie, Shared-Hash) and hop-by-hop
// headers stay behind; X-Forwarded-For gets the caller's address. A tile server that cannot be reached, is
// silent past the idle bound, or no base address: 502 with an empty body.

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http-upstream/upstream.hpp"
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace dashboard::api::http::client_api::tiles {

struct Settings {
  std::string base_url;  // empty: every request 502
  bool skip_insecure = false;
  std::string url_postfix;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::size_t max_idle_connections = 32;
  std::size_t https_threads = 16;  // exchanges with an https tile server at one time
};

// The parsed base address.
struct Base {
  std::string scheme, host, port, authority, path, query;
};
// scheme://host[:port][/path][?query]; an empty text gives an empty base; anything else fails.
tools::platform::Result<Base> ParseBase(const std::string& url);

class Handler {
 public:
  // A base address that does not parse fails (the start stops).
  static tools::platform::Result<std::unique_ptr<Handler>> New(Settings s, std::shared_ptr<tools::logging::Logger> log);
  ~Handler();
  void TileServerProxy(::tools::http::Context& c);

  // The forwarded path and query ("/5/17/10.png", "lang=en&x=1") of an incoming raw path and query.
  std::string forwarded_target(std::string_view raw_path, std::string_view raw_query) const;

 private:
  Handler(Settings s, Base b, std::shared_ptr<tools::logging::Logger> log);
  void bad_gateway(::tools::http::Context& c, const std::string& why);
  ::tools::http::message::Headers outbound(::tools::http::Context& c) const;

  Settings settings_;
  Base base_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::unique_ptr<tools::http_upstream::UpstreamClient> upstream_;
  std::unique_ptr<tools::http_client::Client> https_;
  std::unique_ptr<tools::platform::Executor> https_lane_;
};

}  // namespace dashboard::api::http::client_api::tiles
