/*
 * Keeps header fields in a plain vector and answers each look-up by a linear scan that ignores
 * ASCII case, so order and repeated names survive. Look-ups return views into the stored strings,
 * which a later change to the same Headers can leave dangling. The free functions classify names
 * for logging and proxying; a proxy needs both the fixed hop-by-hop list and the names a
 * Connection field adds.
 */
#include "common/backend/tools/http/message/headers.hpp"

#include <algorithm>
#include <array>

#include "common/backend/tools/platform/ascii.hpp"

namespace tools::http::message {

bool iequals(std::string_view a, std::string_view b) { return ::tools::platform::iequals_ascii(a, b); }

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Has to run before the move below, which empties `name`. The new item goes to the end, so a
  // replaced field loses its old place in the order.
  remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return iequals(i.first, name); });
}

std::string_view Headers::get(std::string_view name) const {
  auto v = find(name);
  // An absent field and one with an empty value look the same here; find() tells them apart.
  return v ? *v : std::string_view{};
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& i : items_) {
    if (iequals(i.first, name)) return std::string_view(i.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& i : items_) {
    if (iequals(i.first, name)) out.emplace_back(i.second);
  }
  return out;
}

bool is_sensitive_header(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "authorization", "proxy-authorization", "cookie",         "set-cookie",   "module-token",
      "x-auth-token",  "x-api-key",           "x-access-token", "access-token", "token"};
  for (auto n : kNames) {
    if (iequals(n, name)) return true;
  }
  // Anything that calls itself a token, secret or password.
  std::string l;
  l.reserve(name.size());
  for (char c : name) l.push_back(::tools::platform::ascii_lower(c));
  return l.find("token") != std::string::npos || l.find("secret") != std::string::npos ||
         l.find("password") != std::string::npos;
}

bool is_hop_header(std::string_view n) {
  for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length", "Host", "Expect"})
    if (iequals(n, h)) return true;
  return false;
}

bool named_in_connection(const Headers& h, std::string_view name) {
  for (auto v : h.values("Connection")) {
    std::size_t i = 0;
    // `<=` lets the scan visit the empty element after a trailing comma and still end, as the last
    // step sets i to size + 1. In "keep-alive, \tX-Trace ," the elements trim to "keep-alive",
    // "X-Trace" and "", and the empty one matches nothing.
    while (i <= v.size()) {
      auto j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      auto t = v.substr(i, j - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty() && iequals(t, name)) return true;
      i = j + 1;
    }
  }
  return false;
}

}  // namespace tools::http::message
