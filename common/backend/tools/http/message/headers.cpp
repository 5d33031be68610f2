#include "common/backend/tools/http/message/headers.hpp"

#include <algorithm>
#include <array>

#include "common/backend/tools/platform/ascii.hpp"

namespace tools::http::message {

bool iequals(std::string_view a, std::string_view b) { return ::tools::platform::iequals_ascii(a, b); }

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return iequals(i.first, name); });
}

std::string_view Headers::get(std::string_view name) const {
  auto v = find(name);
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

}  // namespace tools::http::message
