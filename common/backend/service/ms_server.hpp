#pragma once
// The plug-in side of the plug-in RPC: the operations of a plug-in's MsHandlers served under its name.
//
//   int main(int argc, char** argv) { return service::RunPlugin(argc, argv, std::make_shared<MyHandlers>()); }
//
// MsListen registers the handlers, listens and serves until accepting fails. Each operation runs inside
// the guard (recovery): an operation that throws, or is left out, answers the error "panic recovery" and
// logs "panic recovered:  <what>"; the server keeps serving.

#include <memory>
#include <string>

#include "common/backend/service/handlers.hpp"
#include "common/backend/service/rpc_server.hpp"

namespace service {

inline constexpr const char* kPanicRecovery = "panic recovery";

// The methods of a plug-in (CheckConnection, DatasetList, GetColumns, GetDSN, GetRows, Info, LoadData,
// PreviewData, SendMessage) over its handlers, ready to register with an RpcServer.
RpcServer::Methods MsServerMethods(std::shared_ptr<MsHandlers> handlers, LogFn log);

// The codec carries every row value kind from the start (time instants, lists and maps need no
// registration); kept so both ends name the step where it happens.
void RegisterTypes();

// Serves the handlers under the name at the network and address on the caller's server, until its
// shutdown(). Answers the exit status of the program: 1 when registering or listening fails ("Listen rpc MS
// error:<error>") or the listener became unusable; 0 after shutdown(). Transient accept failures (no
// descriptors left) back off and serving goes on.
int MsListen(RpcServer& server, const std::string& network, const std::string& address, const std::string& name,
             std::shared_ptr<MsHandlers> handlers, LogFn log = stderr_log());

// The command line of every plug-in program: "run --network unix|tcp --address A --name N".
// Anything but run ends the program: exit status 1 for another command or bad flags, 0 for help.
// SIGTERM/SIGINT/SIGHUP shut the server down in order (exit status 0, socket file removed). The server is
// RunPlugin's own and is gone, its calls ended, when it returns.
int RunPlugin(int argc, char** argv, std::shared_ptr<MsHandlers> handlers, LogFn log = stderr_log());

}  // namespace service
