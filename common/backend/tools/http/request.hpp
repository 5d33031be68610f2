#pragma once
// The request as handlers see it: no Beast or Asio type shows here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http {

using message::Headers;
using message::QueryValues;

// Path parameters of the matched route, in the order of the pattern (":id" -> {"id", "5"}; a catch-all
// "*filepath" holds the rest of the path with its leading slash, "/css/a.css").
class Params {
 public:
  using Item = std::pair<std::string, std::string>;
  std::string_view get(std::string_view name) const;
  std::optional<std::string_view> find(std::string_view name) const;
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void clear() { items_.clear(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// A request body kept in an unlinked temporary file (bodies over the server's in-memory threshold).
class BodyFile {
 public:
  explicit BodyFile(int fd) : fd_(fd) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  void set_size(std::uint64_t n) { size_ = n; }
  // The whole body read into memory.
  platform::Result<std::string> read_all() const;

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent: "/a%20b?x=1"
  std::string raw_path;   // "/a%20b"
  std::string path;       // percent-decoded: "/a b" (routes match this)
  std::string raw_query;  // "x=1" (without "?")
  std::string host;       // the Host header
  Headers headers;
  std::string body;                           // empty while the body is in body_file (see Context::body)
  std::shared_ptr<const BodyFile> body_file;  // set for a body spilled to a temporary file
  std::string remote_address;                 // peer "ip:port" ("[::1]:port" for IPv6)
  int version = 11;                           // 10 or 11
  bool keep_alive = true;

  // Query values, parsed on first use.
  const QueryValues& query() const;
  // The first value of a query key, or an empty text.
  std::string_view query_value(std::string_view key) const;
  std::optional<std::string_view> find_query(std::string_view key) const;

  // The Content-Type's media type, lower-cased, without parameters ("application/json").
  std::string content_type() const;
  // Bytes of the body, in memory or in its file.
  std::uint64_t body_size() const { return body_file ? body_file->size() : body.size(); }

 private:
  mutable std::optional<QueryValues> query_;
};

}  // namespace tools::http
