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

}  // namespace tools::config
