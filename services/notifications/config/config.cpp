/*
 * Loads the service's settings, checks the one `run` depends on and turns the gateway's URL into
 * the manager's WebSocket address.
 */
#include "services/notifications/config/config.hpp"

namespace services::notifications::config {

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options) {
  return tools::config::Load<Config>(path, kDefaultConfigPath, kEnvPrefix, std::move(options));
}

tools::platform::Status CheckRun(const Config& cfg) {
  return tools::config::check_back_url("module.back_url", cfg.module.back_url);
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
