#pragma once
// A WebSocket connection accepted by the server, as handlers see it (no Beast or Asio type here).
//
// Every call is safe from any thread. Reads are made by one thread at a time (a second concurrent read
// fails). Writes from several threads are queued and go out one after another in call order. A passed
// read or write deadline breaks the connection, as a network time-out does: later calls fail too.
// The pong hook runs on the connection's I/O thread while a read is waiting: it may move the read
// deadline and call write_async(), but must not make blocking calls (they fail there).
//
//   server route: r.GET("/ws", [](Context& c) { c.upgrade_websocket([](WebSocketConnectionPtr ws) {
//       ws->set_read_deadline(now + 16500ms);
//       ws->set_pong_handler([ws](std::string_view) { ws->set_read_deadline(now + 16500ms); });
//       while (auto m = ws->read()) ws->write(m->type, m->data);
//   }); });

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/tools/http/request.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http {

enum class WsMessageType { text, binary };

struct WsMessage {
  WsMessageType type = WsMessageType::text;
  std::string data;
};

// Close codes used by this code base.
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseGoingAway = 1001;
inline constexpr int kWsCloseServiceRestart = 1012;

// Error payload: the peer closed the connection (or it was closed here) with this code and reason.
struct WsClosed : platform::ErrorPayload {
  WsClosed() = default;
  WsClosed(int c, std::string r) : code(c), reason(std::move(r)) {}
  int code = 0;  // 1005 when the close frame carried no code, 1006 for a connection lost without one
  std::string reason;
  std::string text() const override;
};
// Error payload: a read or write deadline passed.
struct WsTimeout : platform::ErrorPayload {
  std::string text() const override { return "i/o timeout"; }
};

class WebSocketConnection {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WebSocketConnection() = default;

  // Waits for the next text or binary message, until the read deadline. Pings are answered while
  // waiting; pongs go to the pong hook.
  virtual platform::Result<WsMessage> read() = 0;
  // Starts reading the next message; done runs on the connection's I/O thread with it or the error. One
  // read at a time: call the next read_async from done.
  virtual void read_async(std::function<void(platform::Result<WsMessage>)> done) = 0;
  // nullopt: no deadline. Applies to the read in progress too.
  virtual void set_read_deadline(std::optional<Clock::time_point> deadline) = 0;
  // Largest message accepted; a bigger one closes the connection (1009). 0: no limit.
  virtual void set_read_limit(std::size_t bytes) = 0;
  virtual void set_pong_handler(std::function<void(std::string_view payload)> hook) = 0;
  // Runs for every ping the peer sends (on the I/O thread, as the pong hook), beside the pong the
  // connection answers by itself (a relay forwards pings with it).
  virtual void set_ping_handler(std::function<void(std::string_view payload)> hook) = 0;

  // Sends one message and waits until it is written, until the write deadline.
  virtual platform::Status write(WsMessageType type, std::string data) = 0;
  // Queues one message; done (optional) runs on the I/O thread once it is written or failed.
  virtual void write_async(WsMessageType type, std::string data, std::function<void(platform::Status)> done = {}) = 0;
  // As write_async, with a deadline for this message instead of the connection's write deadline.
  virtual void write_async_until(WsMessageType type, std::string data, Clock::time_point deadline,
                                 std::function<void(platform::Status)> done = {}) {
    set_write_deadline(deadline);
    write_async(type, std::move(data), std::move(done));
  }
  virtual void set_write_deadline(std::optional<Clock::time_point> deadline) = 0;
  // Sends a ping; fails when it cannot be written before the deadline.
  virtual platform::Status ping(std::string payload, Clock::time_point deadline) = 0;
  // Queues a ping; done (optional) runs once it is written or failed (on the I/O thread where the
  // connection has one). The default sends it with ping() on the calling thread.
  virtual void ping_async(std::string payload, Clock::time_point deadline,
                          std::function<void(platform::Status)> done = {}) {
    auto st = ping(std::move(payload), deadline);
    if (done) done(std::move(st));
  }

  // Queues a pong (a relay forwards the pongs it reads with it).
  virtual void pong_async(std::string payload, Clock::time_point deadline,
                          std::function<void(platform::Status)> done = {}) = 0;

  // Queues a close frame with the code and reason without waiting; the connection ends once it is written
  // (or at the latest after a second).
  virtual void close_async(int code, std::string reason = {}) = 0;
  // Ends the connection at once without a close frame (the peer sees an abnormal closure).
  virtual void end() = 0;
  // Sends a close frame with the code and reason (waits at most one second for the peer's answer) and
  // ends the connection. Closing twice is harmless.
  virtual platform::Status close(int code, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;

  // The peer's "ip:port" and the upgrade request (headers, query, path parameters of the route).
  virtual const std::string& remote_address() const = 0;
  virtual const Request& request() const = 0;
  virtual const Params& params() const = 0;
  // The client address as the engine resolved it for the upgrade request.
  virtual const std::string& client_ip() const = 0;
};

using WebSocketConnectionPtr = std::shared_ptr<WebSocketConnection>;
// Given to Context::upgrade_websocket: runs on a thread of its own for the connection's whole life; the
// connection is closed when it returns. Given to Context::upgrade_websocket_async: runs on the
// connection's I/O thread once the handshake is done and returns at once (it must not block); the
// connection lives on while its reads go on or someone holds it, and ends with close() or end().
using WebSocketHandler = std::function<void(WebSocketConnectionPtr)>;

}  // namespace tools::http
