/*
 * Implements the lookups handlers make on a request, the reading back of a spilled body, and the
 * table of reason phrases. Lookups come in pairs: the optional form tells a missing name from an
 * empty value, and the plain form folds both into an empty view. Returned parameter and query
 * views point into the request's own storage, so they must not outlive it.
 */
#include "common/backend/tools/http/request.hpp"

#include "common/backend/tools/http/response.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools::http {

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Fails rather than returning a partial body; size_ must have been set to the number of bytes
// written.
platform::Result<std::string> BodyFile::read_all() const {
  std::string out;
  out.resize(size_);
  std::uint64_t done = 0;
  while (done < size_) {
    // pread takes its own offset, so the descriptor's position, left at the end by the writes,
    // neither matters nor moves, and the body can be read repeatedly.
    ssize_t n = ::pread(fd_, out.data() + done, size_ - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before size_ is reached means the file is shorter than recorded; without this
    // exit the loop would never end.
    if (n <= 0)
      return platform::fail(fmt::format("http BodyFile read failed: {}", n < 0 ? std::strerror(errno) : "short file"));
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::string_view Params::get(std::string_view name) const {
  auto v = find(name);
  return v ? *v : std::string_view{};
}

// With duplicate names the first added wins. The view is valid until the parameters are changed.
std::optional<std::string_view> Params::find(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

const QueryValues& Request::query() const {
  // Parsed once and kept: changing raw_query after the first call has no effect on later lookups.
  if (!query_) query_ = message::parse_query(raw_query);
  return *query_;
}

std::string_view Request::query_value(std::string_view key) const {
  auto v = find_query(key);
  return v ? *v : std::string_view{};
}

std::optional<std::string_view> Request::find_query(std::string_view key) const {
  const auto& q = query();
  auto it = q.find(std::string(key));
  if (it == q.end() || it->second.empty()) return std::nullopt;
  // For "a=1&b=2&a=3", key "a" gives "1"; use query() to see the "3".
  return std::string_view(it->second.front());
}

// "Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and lower-cased to
// "application/json", so callers can compare with plain equality.
std::string Request::content_type() const {
  std::string_view ct = headers.get("Content-Type");
  auto semi = ct.find(';');
  if (semi != std::string_view::npos) ct = ct.substr(0, semi);
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  std::string out(ct);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view status_text(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A code outside the table, such as 418, gives an empty phrase.
    default: return "";
  }
}

}  // namespace tools::http
