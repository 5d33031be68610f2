#include "services/renderer/config/config.hpp"

#include <fmt/format.h>

namespace services::renderer::config {

namespace {

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string RabbitMqConfig::url() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("amqp://{}:{}@{}:{}/{}", escape(user), escape(password), h, port, escape(vhost));
}

}  // namespace services::renderer::config
