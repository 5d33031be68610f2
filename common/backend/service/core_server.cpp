/*
 * Serves the manager's end of the pushes. CoreServerMethods wraps the handlers in a method on raw
 * bytes that decodes the argument, calls them and encodes the stop flag. CoreListen registers that
 * method, opens the socket and blocks in serve; registering comes first, so the first connection
 * already finds the method.
 */
#include "common/backend/service/core_server.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/ms_server.hpp"

namespace service {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

RpcServer::Methods CoreServerMethods(std::shared_ptr<CoreHandlers> handlers) {
  RpcServer::Methods m;
  // Batch handlers get the bytes decoded straight into a PushChunk, without the map form that
  // their PushData would have to convert.
  if (auto batch = std::dynamic_pointer_cast<CoreBatchHandlers>(handlers)) {
    m[method::kPushData] = [h = std::move(batch)](std::string_view arg) -> Result<std::string> {
      auto chunk = PushChunk::from_bytes(arg);
      if (!chunk) return fail(fmt::format("rpc: decode argument: {}", chunk.error().what()));
      auto stop = h->PushRows(std::move(*chunk));
      // Only the text goes on, since the reply envelope carries an error as a string.
      if (!stop) return fail(stop.error().what());
      return codec::to_bytes(CoreTransportPushDataResponse{*stop});
    };
    return m;
  }
  m[method::kPushData] = [h = std::move(handlers)](std::string_view arg) -> Result<std::string> {
    auto req = codec::from_bytes<CoreTransportPushDataRequest>(arg);
    if (!req) return fail(fmt::format("rpc: decode argument: {}", req.error().what()));
    auto stop = h->PushData(std::move(*req));
    if (!stop) return fail(stop.error().what());
    return codec::to_bytes(CoreTransportPushDataResponse{*stop});
  };
  return m;
}

Status CoreListen(const std::string& network, const std::string& address, const std::string& name,
                  std::shared_ptr<CoreHandlers> handlers, LogFn log, CoreListenOptions options) {
  if (!log) log = stderr_log();
  // Stays empty when the caller supplies a server; otherwise it keeps the new one alive until
  // serving ends.
  std::unique_ptr<RpcServer> own;
  RpcServer* srv = options.server;
  if (!srv) {
    own = std::make_unique<RpcServer>(log);
    srv = own.get();
  }
  log(fmt::format("Register service:  {}", name));
  if (!handlers) return fail("rpc.Register: handlers are nil");
  if (auto st = srv->register_service(name, CoreServerMethods(handlers)); !st) return st;
  RegisterTypes();
  auto listener = net::listen(network, address);
  if (!listener) {
    log(fmt::format("Listen rpc CORE error:{}", listener.error().what()));
    if (options.exit_on_listen_failure) std::exit(1);
    // The payload lets a caller tell a listen failure from a failed registration.
    return fail(listener.error().wrap("Listen rpc CORE error", std::make_shared<CoreListenFailed>()));
  }
  log(fmt::format("Listen rpc CORE address:  {}", address));
  if (options.on_listening) options.on_listening();
  return srv->serve(std::move(*listener), true);
}

}  // namespace service
