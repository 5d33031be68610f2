#pragma once
// One WebSocket connection shared by several tasks: writes are serialised under a write lock and each must
// finish within the write deadline counted from its start; reads are serialised under a read lock.
// ID 0 means "no identifier".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::websocket {

class ThreadSafeConn {
 public:
  ThreadSafeConn(http::WebSocketConnectionPtr conn, std::chrono::milliseconds write_deadline, std::uint64_t id = 0)
      : conn_(std::move(conn)), write_deadline_(write_deadline), id_(id) {}

  // One message of the type; waits until written.
  platform::Status WriteMessage(http::WsMessageType type, std::string data);
  // One text message holding the value's JSON and a line feed.
  platform::Status WriteJSON(const nlohmann::json& value);
  // Starts the write of one text message and returns; done (optional) learns how it went.
  void WriteTextAsync(std::string text, std::function<void(platform::Status)> done = {});
  // Starts a ping with an empty payload under the write deadline.
  void PingAsync(std::function<void(platform::Status)> done);

  platform::Result<http::WsMessage> ReadMessage();
  // The next message decoded as JSON.
  platform::Result<nlohmann::json> ReadJSON();

  const http::WebSocketConnectionPtr& Conn() const { return conn_; }
  std::uint64_t ID() const { return id_; }
  std::chrono::milliseconds WriteDeadline() const { return write_deadline_; }

 private:
  http::WebSocketConnectionPtr conn_;
  std::chrono::milliseconds write_deadline_;
  std::uint64_t id_;
  std::mutex writeM_;
  std::mutex readM_;
};

using ThreadSafeConnPtr = std::shared_ptr<ThreadSafeConn>;

}  // namespace tools::websocket
