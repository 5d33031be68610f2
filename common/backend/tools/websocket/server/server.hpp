#pragma once
// The service-to-service WebSocket hub: named rooms of connections, an index of connections by numeric
// identifier, fan-out to rooms or identifiers, and server-side handlers by event name. Rooms and events
// share one name space: members of room "x" receive broadcasts to "x" as event "x".
//
//   auto hub = std::make_shared<RoomServer>();
//   api.GET("/ws-server", [hub](Context& c) {
//     uint64_t id = ...;                                      // 0: no identifier
//     (void)c.upgrade_websocket([hub, id](WebSocketConnectionPtr ws) { hub->Serve(ws, {id}); });
//   });
//
// Connections are served asynchronously on their I/O threads (no thread per connection): upgrade with
// upgrade_websocket_async and hand the connection to ServeClient. Each has a pinger (a ping every
// ping_period through the settings' timer service; the read deadline moves to now + pong_wait on every
// pong). Server-side handlers run on the server's own handler threads. Failures are logged, never
// answered on the wire. shutdown() stops in order.
//
//   api.GET("/ws-server", [hub](Context& c) {
//     (void)c.upgrade_websocket_async([hub, id](WebSocketConnectionPtr ws) { hub->ServeClient(ws, {id}); });
//   });

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/thread-safe-set/thread_safe_set.hpp"
#include "common/backend/tools/websocket/contract.hpp"
#include "common/backend/tools/websocket/server/ws_context.hpp"
#include "common/backend/tools/websocket/thread_safe_conn.hpp"

namespace tools::websocket::server {

struct RoomServerSettings {
  std::chrono::milliseconds ping_period = std::chrono::seconds(15);
  std::chrono::milliseconds pong_wait = std::chrono::milliseconds(16500);
  std::chrono::milliseconds write_wait = std::chrono::seconds(10);
  // Root context of server-side handlers (default: one that never ends).
  platform::Ctx ctx;
  // The service's application log (required).
  std::shared_ptr<logging::Logger> logger;
  // Runs the pings and pong deadlines (required; it must outlive the server).
  platform::TimerService* timers = nullptr;
  // Largest message read from a served connection (a bigger one closes it with 1009).
  std::size_t read_limit = std::size_t(16) << 20;
  // Threads of the hub's executor "ws-handlers" running server-side handlers, and the events that may
  // wait for them (more are dropped with a warning).
  unsigned handler_threads = 4;
  std::size_t handler_queue = 4096;
};

using ServerHandler = std::function<void(const std::shared_ptr<WSContext>&)>;

class Interface {
 public:
  virtual ~Interface() = default;
  // Joins the room, creating it when absent.
  virtual void BindClient(const std::string& room, const ThreadSafeConnPtr& conn) = 0;
  // Sends the event to every member of the room but the excluded ones; succeeds once the sends are started.
  // "event %s does not exist" when the room was never joined.
  virtual platform::Status Broadcast(const std::string& room, const Payload& payload,
                                     const std::vector<ThreadSafeConnPtr>& excluded) = 0;
  // Removes the connection from every room and its own index entry. Does not close it.
  virtual void DisconnectClient(const ThreadSafeConnPtr& conn) = 0;
  // Replaces the handler list of the event.
  virtual platform::Status On(const std::string& event, std::vector<ServerHandler> handlers) = 0;
  // Writes one event to the connection and returns the write's error.
  virtual platform::Status SendTo(const ThreadSafeConnPtr& conn, const std::string& event, const Payload& payload) = 0;
  // Takes a freshly upgraded connection into service (asynchronously, on its I/O thread); returns at once.
  virtual void ServeClient(http::WebSocketConnectionPtr conn, std::vector<std::uint64_t> ids = {}) = 0;
  // Leaves the room; nothing happens when the room does not exist or the connection is not in it.
  virtual void UnbindClient(const std::string& room, const ThreadSafeConnPtr& conn) = 0;
};

class RoomServer : public Interface, public std::enable_shared_from_this<RoomServer> {
 public:
  explicit RoomServer(RoomServerSettings settings = {});
  ~RoomServer() override;

  void BindClient(const std::string& room, const ThreadSafeConnPtr& conn) override;
  platform::Status Broadcast(const std::string& room, const Payload& payload,
                             const std::vector<ThreadSafeConnPtr>& excluded) override;
  void DisconnectClient(const ThreadSafeConnPtr& conn) override;
  platform::Status On(const std::string& event, std::vector<ServerHandler> handlers) override;
  platform::Status SendTo(const ThreadSafeConnPtr& conn, const std::string& event, const Payload& payload) override;
  void ServeClient(http::WebSocketConnectionPtr conn, std::vector<std::uint64_t> ids = {}) override;
  void UnbindClient(const std::string& room, const ThreadSafeConnPtr& conn) override;

  // As ServeClient, then waits until the connection has ended (for a blocking upgrade handler, whose
  // connection the engine closes when the handler returns).
  void Serve(http::WebSocketConnectionPtr conn, std::vector<std::uint64_t> ids = {});
  // Ordered stop: refuse new connections, close the served ones (1001 "server shutdown") and wait for
  // them to end, end what is left at the bound without a close frame, then finish the queued server-side
  // handlers and join their threads. Error when connections or handlers were still running at the bound.
  platform::Status shutdown(std::chrono::milliseconds bound = std::chrono::seconds(10));
  std::size_t Served() const;
  // Delivers the event to each listed identifier that is connected; logs the others.
  void SendToClients(const std::vector<std::uint64_t>& ids, const std::string& event, const Payload& payload);

  // Inspection (tests, metrics).
  bool HasRoom(const std::string& room) const;
  std::size_t RoomSize(const std::string& room) const;
  ThreadSafeConnPtr ClientByID(std::uint64_t id) const;

 private:
  using Room = thread_safe_set::ThreadSafeSet<ThreadSafeConnPtr>;
  struct Serving;
  void serve(http::WebSocketConnectionPtr ws, std::vector<std::uint64_t> ids, std::function<void()> on_end);
  void read_next(std::shared_ptr<Serving> s);
  void end_serving(const std::shared_ptr<Serving>& s);
  // False when the connection should end.
  bool dispatch_message(const ThreadSafeConnPtr& conn, std::string& data);
  void handle_server_event(const ThreadSafeConnPtr& sender, const std::string& event, std::string payload);
  void send_async(const ThreadSafeConnPtr& conn, std::string text, std::function<void(const platform::Error&)> on_fail);
  void remove_from_clients_map(const ThreadSafeConnPtr& conn);
  const logging::Logger& log() const { return *settings_.logger; }

  RoomServerSettings settings_;
  mutable std::shared_mutex roomsRm_;
  std::unordered_map<std::string, std::unique_ptr<Room>> rooms_;
  mutable std::shared_mutex clientsRm_;
  std::unordered_map<std::uint64_t, ThreadSafeConnPtr> clients_;
  mutable std::shared_mutex eventsRm_;
  std::unordered_map<std::string, std::vector<ServerHandler>> serverHandlers_;

  mutable std::mutex servedM_;
  std::condition_variable servedCv_;
  std::unordered_map<Serving*, std::shared_ptr<Serving>> served_;
  bool stopping_ = false;
  bool stopped_ = false;
  platform::Executor handlers_;  // server-side handlers; last, so it stops before the rest goes
};

}  // namespace tools::websocket::server
