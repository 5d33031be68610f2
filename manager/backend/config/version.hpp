#pragma once
// The manager's build version: the target of schema migrations, the version sent to the gateway, the
// health check's version and the serviceVersion of log records.

namespace manager::config {

inline constexpr const char* kBuildVersion = "1.7.0.1";

}  // namespace manager::config
