#pragma once
// The plug-in host's settings taken from the configuration, shared by `run` and the registration after
// `migrate`.

#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

namespace manager::cmd {

// The log sinks (info, warn, error) are left to the caller.
internal::services::ms_manager_service::Settings plugin_host_settings(const manager::config::Config& cfg);

}  // namespace manager::cmd
