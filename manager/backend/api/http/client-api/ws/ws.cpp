#include "manager/backend/api/http/client-api/ws/ws.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::api::http::client_api::ws {

Handler::Handler(std::shared_ptr<internal::services::websocket_service::Interface> service, ErrorLog log)
    : service_(::tools::di::NotNil(std::move(service))), log_(std::move(log)) {}

void Handler::ServeWebSocket(::tools::http::Context& c) const {
  auto service = service_;
  auto st = c.upgrade_websocket(
      [service](::tools::http::WebSocketConnectionPtr conn) { service->StartClientListener(std::move(conn), "main"); });
  if (!st && log_) log_("ws Handler ServeWebSocket Upgrade failed: " + st.error().what());
}

}  // namespace manager::api::http::client_api::ws
