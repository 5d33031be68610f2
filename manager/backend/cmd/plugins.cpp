#include "manager/backend/cmd/plugins.hpp"

namespace manager::cmd {

internal::services::ms_manager_service::Settings plugin_host_settings(const manager::config::Config& cfg) {
  internal::services::ms_manager_service::Settings s;
  s.plugins_path = cfg.plugins_path;
  s.plugin_network = cfg.plugin_network;
  s.plugin_socket_path = cfg.plugin_socket_path;
  s.upload_path = cfg.tmp_storage_path;
  s.call_timeout = std::chrono::seconds(cfg.plugin_call_timeout_seconds);
  s.start_timeout = std::chrono::seconds(cfg.plugin_start_timeout_seconds);
  return s;
}

}  // namespace manager::cmd
