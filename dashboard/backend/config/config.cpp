/*
 * Loads the dashboard's settings and judges whether they allow a start. Initialize only passes the
 * default path, the environment prefix and the caller's options to the shared loader, so a record
 * it returns has not been through CheckRun. CheckRun changes nothing and returns at the first
 * setting it refuses, so several bad values surface one per attempt.
 */
#include "dashboard/backend/config/config.hpp"

#include <fmt/format.h>

namespace dashboard::config {

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options) {
  return tools::config::Load<Config>(path, kDefaultConfigPath, kEnvPrefix, std::move(options));
}

tools::platform::Status CheckRun(const Config& cfg) {
  const std::string& mode = cfg.log.mode;
  if (!mode.empty() && mode != "debug" && mode != "release" && mode != "test") {
    return tools::platform::fail(fmt::format("gin mode unknown: {} (available mode: debug release test)", mode));
  }
  if (cfg.database.type != "postgres") {
    return tools::platform::fail(fmt::format("Structure DB driver `{}` type unsupported", cfg.database.type));
  }
  // An empty address skips the URL check, yet the bounds below are tested even then.
  if (!cfg.maps.tile_server_base_url.empty()) {
    KV_CHECK(tools::config::check_back_url("maps.tile_server_base_url", cfg.maps.tile_server_base_url));
  }
  // Zero idle connections passes, while a timeout of zero is refused.
  if (cfg.maps.tile_server_connect_timeout_ms <= 0 || cfg.maps.tile_server_idle_timeout_ms <= 0 ||
      cfg.maps.tile_server_max_idle_connections < 0) {
    return tools::platform::fail("maps: the tile server bounds must be positive");
  }
  if (cfg.embed_video.connect_timeout_ms <= 0 || cfg.embed_video.timeout_ms <= 0) {
    return tools::platform::fail("embed_video: the look-up bounds must be positive");
  }
  if (cfg.renderer.max_payloads <= 0 || cfg.renderer.max_payload_bytes <= 0) {
    return tools::platform::fail("renderer: the payload bounds must be positive");
  }
  if (cfg.exports.workers <= 0 || cfg.exports.queue <= 0) {
    return tools::platform::fail("exports: workers and queue must be positive");
  }
  return tools::config::check_back_url("service.back_url", cfg.service.back_url);
}

}  // namespace dashboard::config
