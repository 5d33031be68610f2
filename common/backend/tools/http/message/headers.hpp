#pragma once
// HTTP header fields: an ordered list of name/value pairs looked up without regard to the case of names.
// Shared by the server engine and the HTTP client.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools::http::message {

// ASCII case-insensitive equality (header names, media types, tokens).
bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Item> items) : items_(items) {}

  // Appends one more value under the name.
  void add(std::string name, std::string value);
  // Replaces every value under the name by this one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value under the name, or an empty text.
  std::string_view get(std::string_view name) const;
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// Headers whose values must never be written to a log in clear (credentials, cookies, tokens).
bool is_sensitive_header(std::string_view name);

// Hop-by-hop and framing headers, which a proxy never passes on: they concern one connection, or the
// framing the proxy writes itself (Connection, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade,
// Content-Length, Host, Expect).
bool is_hop_header(std::string_view name);

// Whether a Connection header among h lists name (a hop-by-hop header of the sender's own).
bool named_in_connection(const Headers& h, std::string_view name);

}  // namespace tools::http::message
