/*
 * Gives web plug-ins their limits, their GET requests and the helpers around them. The limits are
 * read from the environment into a WebBounds, which WebClient keeps and turns into client
 * settings. Each get then runs under a fresh deadline and a cap on the answer's size. The text
 * helpers shape addresses and take the query out of error messages, and RunWebSource ties serving
 * to the end of the loads.
 */
#include "common/backend/source-plugins/web.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "common/backend/service/ms_server.hpp"
#include "common/backend/tools/platform/duration.hpp"

namespace source_plugins {

namespace {

void bound_from(const char* env, std::chrono::milliseconds& out) {
  const char* v = std::getenv(env);
  if (!v || !*v) return;
  auto d = tools::platform::parse_duration(v);
  if (!d || d->count() <= 0) return;
  // The cast drops fractions, so a positive duration under a millisecond would become 0; it is
  // raised to 1 ms.
  out = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*d));
}

void size_from(const char* env, std::uint64_t& out) {
  const char* v = std::getenv(env);
  if (!v || !*v) return;
  // A value that does not parse leaves the default in place.
  if (auto n = ParseByteSize(v)) out = *n;
}

tools::http_client::ClientSettings settings_of(const WebBounds& b) {
  tools::http_client::ClientSettings s;
  s.timeout = b.request;
  s.connect_timeout = b.connect;
  s.redirects = tools::http_client::RedirectPolicy::none;
  return s;
}

}  // namespace

WebBounds WebBounds::from_environment() {
  WebBounds b;
  bound_from(kConnectTimeoutEnv, b.connect);
  bound_from(kRequestTimeoutEnv, b.request);
  bound_from(kDownloadIdleEnv, b.idle);
  size_from(kMaxAnswerEnv, b.max_answer);
  size_from(kMaxArchiveEnv, b.max_archive);
  return b;
}

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before multiplying, so that n * 10 + 9 still fits in 64 bits whatever the next digit
    // is.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  int shift = 0;
  // Exactly one character may follow the digits. "64K" stops at i = 2 with n = 64 and shift 10,
  // giving 65536; "1MB" has two left and is refused.
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return std::nullopt;
    }
  } else if (i != text.size()) {
    return std::nullopt;
  }
  // Compares against the shifted maximum so the shift loses no bits: for G the limit is 2^34 - 1,
  // so 17179869184G, which is 2^34, is refused.
  if (n == 0 || n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

// client_ is built from the member bounds_, which must stay declared before it.
WebClient::WebClient(WebBounds bounds) : bounds_(bounds), client_(settings_of(bounds_)) {}

tools::platform::Result<tools::http_client::Response> WebClient::get(const std::string& url,
                                                                     tools::http_client::Headers headers) const {
  tools::http_client::Request req;
  req.url = url;
  req.headers = std::move(headers);
  // Clamped for platforms where size_t is narrower than 64 bits.
  req.max_body_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(bounds_.max_answer, SIZE_MAX));
  auto r = client_.Do(request_ctx(), std::move(req));
  // Other errors go back unchanged, so the caller still has to pass them through RequestError.
  if (!r && r.error().is<tools::http_client::BodyTooLarge>()) {
    return tools::platform::fail(fmt::format("the answer of {} is larger than {} bytes ({})", WithoutQuery(url),
                                             bounds_.max_answer, kMaxAnswerEnv));
  }
  return r;
}

// Trailing slashes are cut from the fallback as well, so callers can append a path that starts
// with "/".
std::string ServiceAddress(const char* env, std::string_view fallback) {
  const char* v = std::getenv(env);
  std::string out = v && *v ? std::string(v) : std::string(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string PathSegment(std::string_view part) {
  if (part == "." || part == "..") return part.size() == 1 ? "%2E" : "%2E%2E";
  return tools::http::message::path_escape(part);
}

std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::string RequestErrorText(const tools::platform::Error& e, std::string_view url) {
  std::string text = e.what();
  const std::string bare = WithoutQuery(url);
  // An empty URL would match at every position, and equal lengths mean there is no query to
  // remove.
  if (url.empty() || bare.size() == url.size()) return text;
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + bare.size()))
    text.replace(at, url.size(), bare);
  return text;
}

// "Application/JSON ; charset=utf-8" is cut at the semicolon, lowered and trimmed to
// "application/json". "application/problem+json" matches by its suffix; a missing header does not
// match.
bool IsJson(const tools::http_client::Response& r) {
  std::string type(r.headers.get("Content-Type"));
  type = type.substr(0, type.find(';'));
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

int RunWebSource(int argc, char** argv, std::shared_ptr<service::MsHandlers> handlers, LoadRunner& runner) {
  if (argc <= 1) {
    (void)service::RunPlugin(argc, argv, handlers);
    // The result of RunPlugin is dropped here, so a start without a command ends with 1 whatever
    // it returned.
    return 1;
  }
  int status = service::RunPlugin(argc, argv, std::move(handlers));
  // Comes after RunPlugin has returned, when serving is over, and before the status is handed
  // back.
  runner.stop();
  return status;
}

}  // namespace source_plugins
