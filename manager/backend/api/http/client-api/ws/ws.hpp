#pragma once
// GET /api/v1/ws: the browsers' push connection.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/http/context.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::api::http::client_api::ws {

class Handler {
 public:
  using ErrorLog = std::function<void(const std::string&)>;
  Handler(std::shared_ptr<internal::services::websocket_service::Interface> service, ErrorLog log);
  // Upgrades and hands the connection to the push service (room "main"). A request that is no upgrade
  // has been answered by the upgrade (400) and is logged.
  void ServeWebSocket(::tools::http::Context& c) const;

 private:
  std::shared_ptr<internal::services::websocket_service::Interface> service_;
  ErrorLog log_;
};

}  // namespace manager::api::http::client_api::ws
