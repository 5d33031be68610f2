#pragma once
// Browser push: the browsers' WebSocket (/ws, dataset events for datasets the user may read), the services'
// room server (/ws-server) and posted notifications.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace tools::websocket::server {
class RoomServer;
}
namespace manager::internal::services::websocket_service {
class Service;
}
namespace manager::api::http::client_api {
namespace notification {
class Handler;
}
namespace ws {
class Handler;
}
namespace ws_server {
class Handler;
}
}  // namespace manager::api::http::client_api

namespace manager::cmd::modules {

class BrowserPush final : public Module {
 public:
  explicit BrowserPush(Core& core);
  ~BrowserPush() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported: the connected browsers (dataset state events).
  std::shared_ptr<::manager::internal::services::websocket_service::Service> browsers;

  // Shut-down hook "wsService": closes the browsers' connections.
  void shutdown();

 private:
  std::shared_ptr<::tools::websocket::server::RoomServer> rooms_;
  std::unique_ptr<::manager::api::http::client_api::ws::Handler> ws_;
  std::unique_ptr<::manager::api::http::client_api::ws_server::Handler> ws_server_;
  std::unique_ptr<::manager::api::http::client_api::notification::Handler> notification_;
};

}  // namespace manager::cmd::modules
