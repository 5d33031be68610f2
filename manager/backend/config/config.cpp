#include "manager/backend/config/config.hpp"

#include "common/backend/tools/config/loader.hpp"

#include <fmt/format.h>

namespace manager::config {

namespace {

// Percent-encodes everything but the unreserved characters of URLs.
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
  return fmt::format("amqp://{}:{}@{}:{}/{}", escape(user), escape(password), host, port, escape(vhost));
}

std::vector<std::uint8_t> default_datasource_field_key() {
  constexpr std::uint64_t parts[3] = {0x6b76e5d1f0a3c294ULL, 0x1d8e4b7a39c6f502ULL, 0xa4c3b2e1f9d80765ULL};
  std::vector<std::uint8_t> key;
  key.reserve(24);
  for (auto p : parts) {
    for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(p >> shift));
  }
  return key;
}

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options) {
  auto cfg = std::make_unique<Config>();
  cfg->embedding.Init(path.empty() ? std::string(kDefaultConfigPath) : path, *cfg, kEnvPrefix, std::move(options));
  return cfg;
}

}  // namespace manager::config
