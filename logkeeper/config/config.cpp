#include "logkeeper/config/config.hpp"

#include <fmt/format.h>

#include <cctype>

namespace logkeeper::config {

std::string url_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) return "[" + host + "]";
  return host;
}

std::string RabbitMqConfig::url() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", url_escape(user), url_escape(password), url_host(host), port,
                     url_escape(vhost));
}

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options) {
  auto cfg = std::make_unique<Config>();
  cfg->embedding.Init(path.empty() ? std::string(kDefaultConfigPath) : path, *cfg, kEnvPrefix, std::move(options));
  return cfg;
}

}  // namespace logkeeper::config
