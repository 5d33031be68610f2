#pragma once
// What the plug-ins over outside web services share: their one HTTP client with its bounds, the address of
// a service that may be moved by the environment, one encoded path segment per id part, and error texts
// that never carry a request's query (where credentials may travel).
//
//   WebSource h(WebBounds::from_environment());          // one per process, handed to the handlers
//   auto r = h.get(url, headers);                        // a listing or fetch: bounds().request, max_answer
//   if (!r) return fail(RequestError(r.error(), url));   // the URL written without its query
//
// Bounds (environment, durations such as "120s" or "1.5s"): KV_PLUGIN_HTTP_CONNECT_TIMEOUT (30s) for the
// connection, KV_PLUGIN_HTTP_TIMEOUT (120s) for a listing or fetch as a whole, KV_PLUGIN_HTTP_IDLE (120s)
// for the silence of a streamed download. Sizes (environment, bytes with an optional K, M or G for KiB,
// MiB, GiB): KV_PLUGIN_HTTP_MAX_ANSWER (64M) for a listing or fetch answer held in memory, refused as it
// arrives; KV_PLUGIN_HTTP_MAX_ARCHIVE (16G) for a downloaded archive kept on disk while it is read.
// Redirects are never followed: a 3xx is the caller's to refuse.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/service/handlers.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "common/backend/tools/http-client/client.hpp"

namespace source_plugins {

inline constexpr const char* kConnectTimeoutEnv = "KV_PLUGIN_HTTP_CONNECT_TIMEOUT";
inline constexpr const char* kRequestTimeoutEnv = "KV_PLUGIN_HTTP_TIMEOUT";
inline constexpr const char* kDownloadIdleEnv = "KV_PLUGIN_HTTP_IDLE";
inline constexpr const char* kMaxAnswerEnv = "KV_PLUGIN_HTTP_MAX_ANSWER";
inline constexpr const char* kMaxArchiveEnv = "KV_PLUGIN_HTTP_MAX_ARCHIVE";

struct WebBounds {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds request{120'000};
  std::chrono::milliseconds idle{120'000};
  std::uint64_t max_answer = std::uint64_t(64) << 20;
  std::uint64_t max_archive = std::uint64_t(16) << 30;
  // The defaults, each replaced by its variable when that holds a positive duration or size.
  static WebBounds from_environment();
};

// "123", "64K", "64M", "16G" (binary multiples) as bytes; none for anything else, zero included.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// The HTTP client of a web plug-in: one per process, safe for concurrent calls.
class WebClient {
 public:
  explicit WebClient(WebBounds bounds);
  const tools::http_client::Client& client() const { return client_; }
  const WebBounds& bounds() const { return bounds_; }
  // A context for one listing or fetch: the request bound from now.
  tools::platform::Ctx request_ctx() const { return tools::platform::Ctx().with_timeout(bounds_.request); }
  // One listing or fetch (GET) within the request bound, its answer refused as it arrives once it grows past
  // max_answer: "the answer of <url without its query> is larger than N bytes (KV_PLUGIN_HTTP_MAX_ANSWER)".
  tools::platform::Result<tools::http_client::Response> get(const std::string& url,
                                                            tools::http_client::Headers headers = {}) const;

 private:
  WebBounds bounds_;
  tools::http_client::Client client_;
};

// The variable's value without trailing "/", or `fallback` when it is unset or empty.
std::string ServiceAddress(const char* env, std::string_view fallback);

// One path segment holding `part` whatever it holds: "/" and every character outside the unreserved set and
// the sub-delimiters percent-encoded, and "." and ".." written as %2E so that no part climbs.
std::string PathSegment(std::string_view part);

// The URL without its query and fragment.
std::string WithoutQuery(std::string_view url);

// The error's text with every occurrence of the request URL written without its query.
std::string RequestErrorText(const tools::platform::Error& e, std::string_view url);
inline tools::platform::Error RequestError(const tools::platform::Error& e, std::string_view url) {
  return tools::platform::Error(RequestErrorText(e, url));
}

// Whether the answer says it is JSON ("application/json", "+json" types, any parameters).
bool IsJson(const tools::http_client::Response& r);

// main() of a web plug-in: serves the handlers on the command line's address until a signal, then ends
// the loads in progress. Anything but run ends it with status 1, no command at all included.
int RunWebSource(int argc, char** argv, std::shared_ptr<service::MsHandlers> handlers, LoadRunner& runner);

}  // namespace source_plugins
