#include "services/notifications/config/config.hpp"

#include <fmt/format.h>

#include <cctype>

namespace services::notifications::config {

namespace {

std::string escape(const std::string& s) {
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

}  // namespace

std::string RabbitMqConfig::url() const {
  std::string h = host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return fmt::format("amqp://{}:{}@{}:{}/{}", escape(user), escape(password), h, port, escape(vhost));
}

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options) {
  auto cfg = std::make_unique<Config>();
  cfg->embedding.Init(path.empty() ? std::string(kDefaultConfigPath) : path, *cfg, kEnvPrefix, std::move(options));
  return cfg;
}

std::string WebSocketAddress(const std::string& discovery_url) {
  std::string rest = discovery_url;
  std::string scheme = "ws://";
  if (rest.rfind("http://", 0) == 0) {
    rest = rest.substr(7);
  } else if (rest.rfind("https://", 0) == 0) {
    rest = rest.substr(8);
    scheme = "wss://";
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  return scheme + rest + "/proxy/manager/api/v1/ws-server";
}

}  // namespace services::notifications::config
