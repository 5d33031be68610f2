/*
 * Wraps one connection so that several tasks can use it. Blocking writes and pings queue on one
 * mutex and reads on another, so a reader waiting for a message does not hold up writers. The JSON
 * calls turn exceptions into error results.
 */
#include "common/backend/tools/websocket/thread_safe_conn.hpp"

#include <nlohmann/json.hpp>

namespace tools::websocket {

using platform::fail;
using platform::Result;
using platform::Status;
using Clock = http::WebSocketConnection::Clock;

Status ThreadSafeConn::WriteMessage(http::WsMessageType type, std::string data) {
  std::lock_guard l(writeM_);
  // Set only once the lock is held, so time spent waiting for another writer does not count.
  conn_->set_write_deadline(Clock::now() + write_deadline_);
  return conn_->write(type, std::move(data));
}

Status ThreadSafeConn::WriteJSON(const nlohmann::json& value) {
  std::string text;
  // dump() throws on strings that are not valid UTF-8.
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return fail(std::string("json: unsupported value: ") + e.what());
  }
  text += '\n';
  return WriteMessage(http::WsMessageType::text, std::move(text));
}

void ThreadSafeConn::WriteTextAsync(std::string text, std::function<void(Status)> done) {
  // The connection writes its queue in order; each message carries its own deadline, the full write
  // deadline from the moment it was handed over.
  conn_->write_async_until(http::WsMessageType::text, std::move(text), Clock::now() + write_deadline_, std::move(done));
}

void ThreadSafeConn::PingAsync(std::function<void(Status)> done) {
  std::lock_guard l(writeM_);
  conn_->ping_async("", Clock::now() + write_deadline_, std::move(done));
}

Result<http::WsMessage> ThreadSafeConn::ReadMessage() {
  std::lock_guard l(readM_);
  return conn_->read();
}

// A message that is not JSON is already consumed when the error returns.
Result<nlohmann::json> ThreadSafeConn::ReadJSON() {
  auto m = KV_TRY(ReadMessage());
  try {
    return nlohmann::json::parse(m.data);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tools::websocket
