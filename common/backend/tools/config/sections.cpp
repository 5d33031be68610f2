#include "common/backend/tools/config/sections.hpp"

#include <cctype>

#include <fmt/format.h>

namespace tools::config {

std::string url_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

std::string RabbitMqSection::url() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", url_escape(user), url_escape(password), url_host(host), port,
                     url_escape(vhost));
}

tools::platform::Status check_back_url(const std::string& key, const std::string& url) {
  std::string_view rest = url;
  bool scheme = false;
  for (std::string_view prefix : {"http://", "https://"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      scheme = true;
      break;
    }
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (scheme && !host.empty()) return {};
  return tools::platform::fail(
      fmt::format("config {} {:?} is no address other services can reach: it needs a scheme and a host, like "
                  "http://127.0.0.1:6001",
                  key, url));
}

}  // namespace tools::config
