#pragma once
// The manager's push server: the "CORE" service on rpc_socket_path/MANAGER.sock. Only "unix" is served
// (the address is a socket path); any other network is refused before anything listens.

#include <memory>
#include <string>

#include "common/backend/service/handlers.hpp"
#include "common/backend/service/rpc_server.hpp"

namespace manager::internal::rpc_server {

// rpc_socket_path joined with "MANAGER.sock".
std::string PushAddress(const std::string& rpc_socket_path);

// Checks the configured network ("unix" only); the start-up refuses anything else with this error.
::tools::platform::Status CheckNetwork(const std::string& rpc_network);

// Removes a socket file that no server answers on any more (left by a killed run).
void RemoveStaleSocket(const std::string& path);

// Removes a stale socket file left by an earlier run, then serves the handlers until server.shutdown().
::tools::platform::Status Run(const std::string& rpc_network, const std::string& rpc_socket_path,
                              std::shared_ptr<::service::CoreHandlers> handlers, ::service::RpcServer& server,
                              ::service::LogFn log);

}  // namespace manager::internal::rpc_server
