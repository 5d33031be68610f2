/*
 * Builds and takes apart the URLs of outbound calls, and fetches log files with them. Most
 * functions parse the base first and return an error Result if that fails, then either edit the
 * parsed URL or assemble text from its parts. join_paths is plain string work and does the folding
 * for make_url, which GetLog uses to find a service's log address.
 */
#include "gateway/internal/remote/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <vector>

namespace gateway::internal::remote {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

// Accepts relative references too, so a missing scheme or host is no error here. The parse result
// only views the input; copying it into a url gives the caller an object that owns its text and
// can be edited.
Result<boost::urls::url> parse(std::string_view base) {
  auto r = boost::urls::parse_uri_reference(base);
  if (!r) return fail(r.error().message());
  return boost::urls::url(*r);
}

}  // namespace

Result<std::string> with_path(std::string_view base, std::string_view path, bool default_http) {
  auto u = parse(base);
  if (!u) return std::unexpected(u.error());
  if (default_http && !u->has_scheme()) u->set_scheme("http");
  // path must already be percent-encoded, since it is set as it stands.
  u->set_encoded_path(path);
  u->remove_fragment();
  return std::string(u->buffer());
}

Result<std::string> with_raw_target(std::string_view base, std::string_view raw_path, std::string_view raw_query,
                                    bool has_query) {
  auto u = parse(base);
  if (!u) return std::unexpected(u.error());
  // Put together as text so that the path and query keep their exact bytes. has_query separates
  // "/a" from "/a?": with an empty raw_query and has_query true the question mark is still
  // written.
  std::string out;
  if (u->has_scheme()) out += std::string(u->scheme()) + ":";
  if (u->has_authority()) out += "//" + std::string(u->encoded_authority());
  out += raw_path;
  if (has_query) out += "?" + std::string(raw_query);
  return out;
}

Result<Origin> origin_of(std::string_view url) {
  auto u = parse(url);
  if (!u) return std::unexpected(u.error());
  Origin o;
  if (u->has_scheme()) o.scheme = std::string(u->scheme());
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& ch : o.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (u->host_type() == boost::urls::host_type::ipv6) {
    o.host = std::string(u->encoded_host_address());
  } else {
    o.host = std::string(u->encoded_host());
  }
  o.port = std::string(u->port());
  // Any scheme other than https, or none at all, falls back to 80.
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

std::string scheme_of(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  // A URL that does not parse also gives "", and the scheme keeps its case, unlike in origin_of.
  if (!u || !u->has_scheme()) return {};
  return std::string(u->scheme());
}

std::string join_paths(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> segs;
  for (auto p : parts) {
    std::size_t i = 0;
    // Running to i == p.size() is harmless: it yields an empty segment, which is skipped.
    // {"/svc/", "api//v1", "../x"} collects svc, api, v1, drops v1 and ends as "/svc/api/x".
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view s = p.substr(i, j - i);
      if (s == "..") {
        // A ".." with nothing left to remove is ignored, so the result stays rooted at "/".
        if (!segs.empty()) segs.pop_back();
      } else if (!s.empty() && s != ".") {
        segs.emplace_back(s);
      }
      i = j + 1;
    }
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

Result<std::string> make_url(std::string_view back_url, std::string_view path) {
  auto u = parse(back_url);
  if (!u) return fail_wrap(u.error(), "remote - makeUrl Parse failed");
  std::string own(u->encoded_path());
  while (!own.empty() && own.back() == '/') own.pop_back();
  std::string joined = join_paths({own, "/api/v1/", path});
  if (joined.back() != '/') joined += "/";
  u->set_encoded_path(joined);
  return std::string(u->buffer());
}

LogsRemoteInterface::LogsRemoteInterface(std::shared_ptr<tools::http_client::Client> http) : http_(std::move(http)) {}

Result<std::string> LogsRemoteInterface::GetLog(const tools::platform::Ctx& ctx, const std::string& back_url,
                                                const std::string& path) {
  // An empty path is refused, as it would otherwise address the bare "/api/v1/" of the service.
  if (path.empty()) return fail("remote LogsRemoteInterface GetLog failed: empty LogFileRequestPath");
  auto url = make_url(back_url, path);
  if (!url) return fail_wrap(url.error(), "remote LogsRemoteInterface GetLog makeUrl failed");
  auto r = http_->get(ctx, *url);
  if (!r) return fail_wrap(r.error(), "remote LogsRemoteInterface GetLog Get failed");
  if (r->status != 200) return fail("remote LogsRemoteInterface GetLog Get failed: status " + r->status_line());
  return std::move(r->body);
}

}  // namespace gateway::internal::remote
