/*
 * Loads the service settings through the shared configuration loader, with this service's default
 * path and environment prefix, and checks module.back_url separately.
 */
#include "logkeeper/config/config.hpp"

namespace logkeeper::config {

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options) {
  return tools::config::Load<Config>(path, kDefaultConfigPath, kEnvPrefix, std::move(options));
}

tools::platform::Status CheckRun(const Config& cfg) {
  return tools::config::check_back_url("module.back_url", cfg.module.back_url);
}

}  // namespace logkeeper::config
