#include "common/backend/tools/http-client/client.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace tools::http_client {

using platform::fail;

std::string Response::status_line() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

struct UrlParts {
  std::string scheme;     // "http"
  std::string authority;  // "host:port" (with user info when present)
  std::string host;       // "host", lower-cased, without brackets
  std::string path;       // "/a/b" (may be empty)
  std::string rest;       // "?q" / "#f" and what follows
};

UrlParts split_url(std::string_view u) {
  UrlParts p;
  auto sch = u.find("://");
  if (sch == std::string_view::npos) {
    p.path = std::string(u);
    return p;
  }
  p.scheme = std::string(u.substr(0, sch));
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view after = u.substr(sch + 3);
  auto end = after.find_first_of("/?#");
  p.authority = std::string(after.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  auto q = tail.find_first_of("?#");
  p.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) p.rest = std::string(tail.substr(q));
  std::string_view hp = p.authority;
  if (auto at = hp.rfind('@'); at != std::string_view::npos) hp = hp.substr(at + 1);
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    p.host = std::string(hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    p.host = std::string(hp.substr(0, hp.find(':')));
  }
  for (auto& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

bool is_loopback_host(std::string_view h) {
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "::1";
}

const char* env_either(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return (v && *v) ? v : nullptr;
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (auto colon = item.find(':');
        colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
      item = item.substr(0, colon);  // a port in the entry
    }
    if (item.empty()) continue;
    if (item == "*") return true;
    if (item.front() == '.') item.remove_prefix(1);
    if (host == item) return true;
    if (host.size() > item.size() && host.ends_with(item) && host[host.size() - item.size() - 1] == '.') return true;
  }
  return false;
}

bool same_host(std::string_view a, std::string_view b) { return split_url(a).host == split_url(b).host; }

}  // namespace

std::string proxy_from_environment(std::string_view url) {
  UrlParts p = split_url(url);
  if (is_loopback_host(p.host)) return {};
  if (const char* np = env_either("NO_PROXY", "no_proxy"); np && no_proxy_matches(p.host, np)) return {};
  const char* v =
      p.scheme == "https" ? env_either("HTTPS_PROXY", "https_proxy") : env_either("HTTP_PROXY", "http_proxy");
  return v ? std::string(v) : std::string();
}

std::string resolve_reference(std::string_view base, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos && loc.find("://") < loc.find_first_of("/?#")) {
    return std::string(loc);
  }
  UrlParts b = split_url(base);
  if (loc.starts_with("//")) return b.scheme + ":" + std::string(loc);
  std::string origin = b.scheme + "://" + b.authority;
  if (loc.starts_with("/")) return origin + std::string(loc);
  if (loc.starts_with("?")) return origin + (b.path.empty() ? "/" : b.path) + std::string(loc);
  std::string dir = b.path.substr(0, b.path.rfind('/') == std::string::npos ? 0 : b.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  std::string joined = dir + std::string(loc);
  // Resolve "." and ".." segments of the merged path, keeping its query.
  auto q = joined.find_first_of("?#");
  std::string path = joined.substr(0, q), tail = q == std::string::npos ? "" : joined.substr(q);
  std::vector<std::string> segs;
  std::size_t i = 1;
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != "." && !seg.empty()) {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : segs) out += "/" + s;
  if (out.empty() || trailing) out += "/";
  return origin + out + tail;
}

std::string build_url(std::string_view base, std::string_view path, const QueryValues& query) {
  std::string u = join_url(base, path);
  if (!query.empty()) {
    std::string q = http::message::encode_query(query);
    if (!q.empty()) u += (u.find('?') == std::string::npos ? "?" : "&") + q;
  }
  return u;
}

Result<nlohmann::json> parse_json(const Response& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded()) {
    if (r.body.empty()) return fail("http_client parse_json failed: unexpected end of JSON input");
    try {
      auto again = nlohmann::json::parse(r.body);
      (void)again;
    } catch (const std::exception& e) {
      return fail(fmt::format("http_client parse_json failed: {}", e.what()));
    }
    return fail("http_client parse_json failed: invalid JSON");
  }
  return j;
}

Client::Client(ClientSettings settings, TransportPtr transport)
    : settings_(std::move(settings)), transport_(transport ? std::move(transport) : new_curl_transport(settings_)) {}

void Client::wrap(const std::function<TransportPtr(TransportPtr)>& w) { transport_ = w(transport_); }

Result<Response> Client::stream(const Ctx& ctx, Request req, BodyStream stream) const {
  req.stream = std::make_shared<const BodyStream>(std::move(stream));
  return transport_->RoundTrip(ctx, req);
}

Result<Response> Client::Do(const Ctx& ctx, Request req) const {
  Ctx c = settings_.timeout.count() > 0 ? ctx.with_timeout(settings_.timeout) : ctx;
  for (int hops = 0;; ++hops) {
    auto r = transport_->RoundTrip(c, req);
    if (!r) return r;
    const int s = r->status;
    if (settings_.redirects == RedirectPolicy::none || (s != 301 && s != 302 && s != 303 && s != 307 && s != 308)) {
      return r;
    }
    std::string_view loc = r->headers.get("Location");
    if (loc.empty()) return r;
    if (hops >= settings_.max_redirects) {
      std::string m = req.method;
      for (std::size_t i = 1; i < m.size(); ++i)
        m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
      return fail(fmt::format("{} \"{}\": stopped after {} redirects", m, req.url, settings_.max_redirects));
    }
    std::string next = resolve_reference(r->url.empty() ? req.url : r->url, loc);
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.headers.remove("Content-Type");
      req.headers.remove("Content-Length");
    }
    if (!same_host(req.url, next)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
        req.headers.remove(h);
      }
    }
    req.url = std::move(next);
  }
}

Result<Response> Client::get(const Ctx& ctx, std::string url, Headers headers) const {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  return Do(ctx, std::move(r));
}

Result<Response> Client::send(const Ctx& ctx, std::string method, std::string url, std::string body,
                              std::string content_type, Headers headers) const {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (!content_type.empty() && !r.headers.has("Content-Type")) r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Do(ctx, std::move(r));
}

Result<Response> Client::send_json(const Ctx& ctx, std::string method, std::string url, const nlohmann::json& body,
                                   Headers headers) const {
  return send(ctx, std::move(method), std::move(url),
              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json",
              std::move(headers));
}

Result<Response> Client::send_multipart(const Ctx& ctx, std::string method, std::string url, MultipartWriter form,
                                        Headers headers) const {
  std::string ct = form.content_type();
  return send(ctx, std::move(method), std::move(url), form.finish(), std::move(ct), std::move(headers));
}

}  // namespace tools::http_client
