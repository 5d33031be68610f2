#pragma once
// The manager's push server: PushData of the CoreHandlers served under a name (the loads use "CORE") on
// a server of its own. Accept failures are logged and accepting goes on.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/service/handlers.hpp"
#include "common/backend/service/rpc_server.hpp"

namespace service {

struct CoreListenFailed : tools::platform::ErrorPayload {
  std::string text() const override { return "push server cannot listen"; }
};

struct CoreListenOptions {
  // Serve on this server instead of a new one of its own (tests stop it with shutdown()); the accept
  // failures are then logged through that server's log.
  RpcServer* server = nullptr;
  // When listening fails the process ends with status 1 (after "Listen rpc CORE error:<error>"); with
  // false CoreListen answers an error carrying CoreListenFailed instead.
  bool exit_on_listen_failure = true;
  // Called once the socket listens.
  std::function<void()> on_listening;
};

// The PushData method over the handlers, ready to register.
RpcServer::Methods CoreServerMethods(std::shared_ptr<CoreHandlers> handlers);

// Blocks while serving; answers an error when registering fails (or, see the options, listening).
tools::platform::Status CoreListen(const std::string& network, const std::string& address, const std::string& name,
                                   std::shared_ptr<CoreHandlers> handlers, LogFn log = stderr_log(),
                                   CoreListenOptions options = {});

}  // namespace service
