#include "manager/backend/config/config.hpp"

namespace manager::config {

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
  return tools::config::Load<Config>(path, kDefaultConfigPath, kEnvPrefix, std::move(options));
}

tools::platform::Status CheckRun(const Config& cfg) { return tools::config::check_back_url("back_url", cfg.back_url); }

}  // namespace manager::config
