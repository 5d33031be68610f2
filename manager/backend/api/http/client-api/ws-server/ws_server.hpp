#pragma once
// GET /api/v1/ws-server: the services' room server. A signed-in user's connection is indexed by the
// user's identifier; a module's connection is not indexed. Only module connections may broadcast into
// a room (action 0) or deliver to identifiers (action 4): such messages from a user are logged and
// dropped before they reach the room server.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/websocket/server/server.hpp"

namespace manager::api::http::client_api::ws_server {

class Handler {
 public:
  using Log = std::function<void(const std::string&)>;
  Handler(std::shared_ptr<::tools::websocket::server::RoomServer> rooms, Log error_log, Log warn_log);
  void ServeWSClient(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::websocket::server::RoomServer> rooms_;
  Log error_log_, warn_log_;
};

}  // namespace manager::api::http::client_api::ws_server
