#include "logkeeper/config/config.hpp"

namespace logkeeper::config {

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options) {
  return tools::config::Load<Config>(path, kDefaultConfigPath, kEnvPrefix, std::move(options));
}

}  // namespace logkeeper::config
