#pragma once
// The context of a server-side handler: the shared part, the server and the connection the request came
// from.

#include <any>
#include <memory>
#include <string>

#include "common/backend/tools/websocket/contract.hpp"
#include "common/backend/tools/websocket/thread_safe_conn.hpp"
#include "common/backend/tools/websocket/ws_context.hpp"

namespace tools::websocket::server {

class Interface;

class WSContext : public websocket::WSContext {
 public:
  WSContext(platform::Ctx ctx, std::string body, std::shared_ptr<Interface> server, ThreadSafeConnPtr sender)
      : websocket::WSContext(std::move(ctx), std::move(body)), server_(std::move(server)), sender_(std::move(sender)) {}

  // Sends the event to the connection the request came from.
  platform::Status Answer(const std::string& event, const Payload& payload) const;
  // A new context that also carries key = value, with the same body, server and sender.
  std::shared_ptr<WSContext> WithValue(std::string key, std::any value) const {
    return std::make_shared<WSContext>(ctx_with_value(std::move(key), std::move(value)), body_, server_, sender_);
  }

  Interface& Server() const { return *server_; }
  const ThreadSafeConnPtr& Sender() const { return sender_; }

 private:
  std::shared_ptr<Interface> server_;
  ThreadSafeConnPtr sender_;
};

}  // namespace tools::websocket::server
