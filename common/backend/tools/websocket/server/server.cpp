/*
 * Runs the hub. serve registers a connection and starts a chain of asynchronous reads; each
 * message is decoded and dispatched to a room, to listed identifiers or to the handler executor,
 * and end_serving undoes the registration once a read or a decode fails. Rooms, the identifier
 * index, the handler table and the served connections have a mutex each. A shared_ptr must own the
 * server before it serves, because the read chain and the queued handlers hold it through
 * shared_from_this.
 */
#include "common/backend/tools/websocket/server/server.hpp"

#include "common/backend/tools/di/not_nil.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <future>
#include <thread>

namespace tools::websocket::server {

using platform::Error;
using platform::fail;
using platform::Status;
using Clock = http::WebSocketConnection::Clock;

// Goes to the sender alone and returns the outcome of that write.
Status WSContext::Answer(const std::string& event, const Payload& payload) const {
  return server_->SendTo(sender_, event, payload);
}

namespace {
// Shared by the timer callback, the ping completion and end_serving, so it lives until the last of
// them is done. The id is atomic because serve stores it while a ping completion may read it on
// another thread.
struct Pinger {
  std::atomic<bool> stopped{false};
  std::atomic<platform::TimerService::Id> id{0};
};
}  // namespace

// State of one connection in service, held by served_ and by the pending read. on_end is empty for
// ServeClient and wakes the waiting thread for Serve.
struct RoomServer::Serving {
  ThreadSafeConnPtr conn;
  std::shared_ptr<Pinger> pinger;
  std::function<void()> on_end;
};

// Zero threads or a zero queue in the settings are raised to one. A missing logger or timer
// service ends the process here, before any connection is served.
RoomServer::RoomServer(RoomServerSettings settings)
    : settings_(std::move(settings)),
      handlers_({.name = "ws-handlers",
                 .threads = std::max(1u, settings_.handler_threads),
                 .queue_capacity = std::max<std::size_t>(1, settings_.handler_queue),
                 .overflow = platform::Executor::Overflow::reject}) {
  (void)di::NotNil(settings_.logger);
  (void)di::NotNil(settings_.timers);
}

// After an explicit shutdown this returns at once, because stopped_ is already set.
RoomServer::~RoomServer() { (void)shutdown(std::chrono::seconds(5)); }

std::size_t RoomServer::Served() const {
  std::lock_guard l(servedM_);
  return served_.size();
}

Status RoomServer::shutdown(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::vector<std::shared_ptr<Serving>> open;
  {
    std::lock_guard l(servedM_);
    if (stopped_) return {};
    // Set under the lock that serve takes to register, so a connection is either in the list
    // copied below or refused by serve; none slips in between.
    stopping_ = true;
    for (auto& [p, s] : served_) open.push_back(s);
  }
  // Done without servedM_, which end_serving needs to take a closing connection out of the map.
  for (auto& s : open) s->conn->Conn()->close_async(http::kWsCloseGoingAway, "server shutdown");
  open.clear();
  bool drained;
  {
    std::unique_lock l(servedM_);
    // end_serving wakes this wait after each removal. The deadline was fixed on entry, so time
    // spent starting the closes counts towards the bound.
    drained = servedCv_.wait_until(l, deadline, [&] { return served_.empty(); });
    if (!drained) {
      for (auto& [p, s] : served_) open.push_back(s);
    }
  }
  // Holds only the connections that missed the bound; after a full drain the list is empty and
  // nothing happens.
  for (auto& s : open) s->conn->Conn()->end();
  // Queued server-side handlers still run; then their threads end.
  handlers_.stop(platform::Executor::StopMode::drain);
  {
    std::lock_guard l(servedM_);
    stopped_ = true;
  }
  if (!drained)
    return fail(fmt::format("websocket RoomServer Shutdown failed: {} connections still open", open.size()));
  return {};
}

// ---- rooms

void RoomServer::BindClient(const std::string& room, const ThreadSafeConnPtr& conn) {
  {
    // The first lookup takes only the shared lock, so joins to existing rooms do not exclude each
    // other.
    std::shared_lock l(roomsRm_);
    auto it = rooms_.find(room);
    if (it != rooms_.end()) {
      Room* r = it->second.get();
      l.unlock();  // rooms are never removed, so the set stays valid
      r->Insert(conn);
      return;
    }
  }
  std::unique_lock l(roomsRm_);
  // Looked up again because another thread may have created the room between the two locks;
  // emplace would then insert nothing and this connection would be lost.
  auto it = rooms_.find(room);
  if (it != rooms_.end()) {
    it->second->Insert(conn);
    return;
  }
  rooms_.emplace(room, std::make_unique<Room>(std::initializer_list<ThreadSafeConnPtr>{conn}));
}

void RoomServer::UnbindClient(const std::string& room, const ThreadSafeConnPtr& conn) {
  Room* r = nullptr;
  {
    std::shared_lock l(roomsRm_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    r = it->second.get();
  }
  // The pointer is still good without the lock: rooms_ never loses an entry, and the unique_ptr
  // keeps the Room in place when the map rehashes.
  r->Erase(conn);
}

// A connection does not know its rooms, so each one is visited and the cost grows with the number
// of rooms.
void RoomServer::DisconnectClient(const ThreadSafeConnPtr& conn) {
  {
    std::shared_lock l(roomsRm_);
    for (auto& [name, r] : rooms_) r->Erase(conn);
  }
  remove_from_clients_map(conn);
}

void RoomServer::remove_from_clients_map(const ThreadSafeConnPtr& conn) {
  // Zero stands for no identifier; serve never indexes such a connection.
  if (conn->ID() == 0) return;
  std::unique_lock l(clientsRm_);
  // Only the entry of this very connection: a newer connection under the same identifier keeps its own.
  auto it = clients_.find(conn->ID());
  if (it != clients_.end() && it->second == conn) clients_.erase(it);
}

bool RoomServer::HasRoom(const std::string& room) const {
  std::shared_lock l(roomsRm_);
  return rooms_.count(room) > 0;
}

std::size_t RoomServer::RoomSize(const std::string& room) const {
  std::shared_lock l(roomsRm_);
  auto it = rooms_.find(room);
  // An unknown room and an emptied one both give 0; HasRoom tells them apart.
  return it == rooms_.end() ? 0 : it->second->Size();
}

ThreadSafeConnPtr RoomServer::ClientByID(std::uint64_t id) const {
  std::shared_lock l(clientsRm_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

// ---- sending

void RoomServer::send_async(const ThreadSafeConnPtr& conn, std::string text,
                            std::function<void(const Error&)> on_fail) {
  conn->WriteTextAsync(std::move(text), [on_fail = std::move(on_fail)](Status st) {
    if (!st) on_fail(st.error());
  });
}

Status RoomServer::SendTo(const ThreadSafeConnPtr& conn, const std::string& event, const Payload& payload) {
  auto raw = KV_TRY(payload.encode());
  // The caller gets the write's outcome here, while the fan-out paths can only log a failure.
  return conn->WriteMessage(http::WsMessageType::text, encode_event(event, raw));
}

Status RoomServer::Broadcast(const std::string& room, const Payload& payload,
                             const std::vector<ThreadSafeConnPtr>& excluded) {
  Room* r = nullptr;
  {
    std::shared_lock l(roomsRm_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return fail(fmt::format("event {} does not exist", room));
    r = it->second.get();
  }
  auto raw = KV_TRY(payload.encode());
  // Encoded once for the whole room; each send then copies the finished text.
  auto text = std::make_shared<const std::string>(encode_event(room, raw));
  auto skip = std::make_shared<const std::vector<ThreadSafeConnPtr>>(excluded);
  // Captured on its own because a write may complete later, and its callback should not depend on
  // the server still existing.
  auto logger = settings_.logger;
  // The scheduler passed in runs each task on the spot in the calling thread; only the writes are
  // asynchronous.
  r->ForEachAsync([](auto&& task) { task(); },
                  [this, text, skip, logger](const ThreadSafeConnPtr& member) {
                    if (std::find(skip->begin(), skip->end(), member) != skip->end()) return;
                    send_async(member, *text, [logger](const Error& e) { logger->warn(e.what()); });
                  });
  return {};
}

void RoomServer::SendToClients(const std::vector<std::uint64_t>& ids, const std::string& event,
                               const Payload& payload) {
  auto raw = payload.encode();
  if (!raw) {
    log().warn(fmt::format("error during sending event by client id: {}", raw.error().what()));
    return;
  }
  std::string text = encode_event(event, *raw);
  auto logger = settings_.logger;
  std::shared_lock l(clientsRm_);
  // An unknown identifier does not stop the rest, and one listed twice gets the event twice.
  for (auto id : ids) {
    auto it = clients_.find(id);
    if (it == clients_.end()) {
      log().warn(fmt::format("Client with id {} not registered by id", id));
      continue;
    }
    send_async(it->second, text, [logger](const Error& e) {
      logger->warn(fmt::format("error during sending event by client id: {}", e.what()));
    });
  }
}

// ---- server-side handlers

Status RoomServer::On(const std::string& event, std::vector<ServerHandler> handlers) {
  std::unique_lock l(eventsRm_);
  // An empty list makes the event count as not registered.
  serverHandlers_[event] = std::move(handlers);
  return {};
}

void RoomServer::handle_server_event(const ThreadSafeConnPtr& sender, const std::string& event, std::string payload) {
  std::vector<ServerHandler> handlers;
  {
    std::shared_lock l(eventsRm_);
    auto it = serverHandlers_.find(event);
    // Copied so that the handlers run without the lock: On may replace the list meanwhile, even
    // from inside a handler.
    if (it != serverHandlers_.end()) handlers = it->second;
  }
  if (handlers.empty()) {
    log().warn(fmt::format("Server got event {}, but handler for it not registered", event));
    return;
  }
  // Keeps the server alive until the queued task has run.
  auto self = shared_from_this();
  bool queued =
      handlers_.try_submit([self, sender, payload = std::move(payload), handlers = std::move(handlers)]() mutable {
        run_handlers(handlers, std::make_shared<WSContext>(self->settings_.ctx, std::move(payload), self, sender),
                     self->log());
      });
  if (!queued) {
    log().warn(fmt::format("Server got event {}, but its handlers are busy: event dropped", event));
  }
}

// ---- serving

void RoomServer::ServeClient(http::WebSocketConnectionPtr conn, std::vector<std::uint64_t> ids) {
  serve(std::move(conn), std::move(ids), {});
}

// Blocks on a future that on_end fulfils. serve also calls on_end when it refuses a connection
// during shutdown; otherwise this wait would never finish.
void RoomServer::Serve(http::WebSocketConnectionPtr ws, std::vector<std::uint64_t> ids) {
  auto ended = std::make_shared<std::promise<void>>();
  auto f = ended->get_future();
  serve(std::move(ws), std::move(ids), [ended] { ended->set_value(); });
  f.wait();
}

void RoomServer::serve(http::WebSocketConnectionPtr ws, std::vector<std::uint64_t> ids, std::function<void()> on_end) {
  // Only the first identifier counts: {7, 8} indexes the connection under 7 and ignores 8.
  const std::uint64_t id = ids.empty() ? 0 : ids.front();
  auto s = std::make_shared<Serving>();
  s->conn = std::make_shared<ThreadSafeConn>(ws, settings_.write_wait, id);
  s->on_end = std::move(on_end);
  {
    std::lock_guard l(servedM_);
    if (stopping_) {
      ws->close_async(http::kWsCloseGoingAway, "server shutdown");
      if (s->on_end) s->on_end();
      return;
    }
    served_[s.get()] = s;
  }
  if (id != 0) {
    std::unique_lock l(clientsRm_);
    // Replaces an older connection with the same identifier; that one is still served but can no
    // longer be reached by identifier.
    clients_[id] = s->conn;
  }
  ws->set_read_limit(settings_.read_limit);

  // Pinger: the read deadline moves only on pongs.
  auto logger = settings_.logger;
  const auto pong_wait = settings_.pong_wait;
  // Starts the first wait, before any pong has come. With the defaults a ping goes out every 15 s
  // and the deadline lies 16.5 s after the last pong, which leaves about 1.5 s for the next
  // answer.
  ws->set_read_deadline(Clock::now() + pong_wait);
  // The connection stores the handler, so a strong pointer in it would form a cycle and keep the
  // connection alive.
  std::weak_ptr<http::WebSocketConnection> weak_ws = ws;
  ws->set_pong_handler([logger, pong_wait, weak_ws](std::string_view) {
    logger->debug("Got pong!");
    if (auto w = weak_ws.lock()) w->set_read_deadline(Clock::now() + pong_wait);
  });
  s->pinger = std::make_shared<Pinger>();
  auto pinger = s->pinger;
  platform::TimerService* timers = settings_.timers;
  std::weak_ptr<ThreadSafeConn> weak_conn = s->conn;
  pinger->id = timers->every(settings_.ping_period, [pinger, weak_conn, logger, timers] {
    if (pinger->stopped) return;
    auto c = weak_conn.lock();
    if (!c) return;
    c->PingAsync([pinger, logger, timers](Status st) {
      // The exchange lets only the first failure log and cancel the timer; after end_serving has
      // set the flag, failures are silent. The connection itself is ended by its reader, not here.
      if (st || pinger->stopped.exchange(true)) return;
      logger->error(fmt::format("WS handler pingTicker WriteMessage PingMessage error: {}", st.error().what()));
      timers->cancel(pinger->id);
    });
  });
  // Comes last so that the read limit, deadline and pong handler are in place before the first
  // message is read.
  read_next(std::move(s));
}

// Only one read is pending per connection, and the next starts after the message was dispatched,
// so a peer's messages are dispatched in order. Their server-side handlers may still overlap on
// the handler threads.
void RoomServer::read_next(std::shared_ptr<Serving> s) {
  auto self = shared_from_this();
  const auto& ws = s->conn->Conn();
  ws->read_async([self, s = std::move(s)](platform::Result<http::WsMessage> msg) mutable {
    if (!msg) {
      self->log().warn("listenConnection: " + msg.error().what());
      self->end_serving(s);
      return;
    }
    bool go_on = false;
    // An exception leaves go_on false, so it ends this connection and does not escape into the I/O
    // thread.
    try {
      go_on = self->dispatch_message(s->conn, msg->data);
    } catch (const std::exception& e) {
      self->log().error(fmt::format("listenConnection: {}", e.what()));
    } catch (...) {
      self->log().error("listenConnection: unknown exception");
    }
    if (!go_on) {
      self->end_serving(s);
      return;
    }
    self->read_next(std::move(s));
  });
}

// The connection leaves the rooms and the index before it leaves served_, so once shutdown sees
// the map empty, no ended connection is still a member anywhere.
void RoomServer::end_serving(const std::shared_ptr<Serving>& s) {
  s->pinger->stopped = true;
  settings_.timers->cancel(s->pinger->id);
  DisconnectClient(s->conn);
  // After a decode failure the link is still open and needs a close; after a failed read it may
  // already be gone.
  if (s->conn->Conn()->is_open()) s->conn->Conn()->close_async(http::kWsCloseNormal, "");
  {
    std::lock_guard l(servedM_);
    served_.erase(s.get());
  }
  servedCv_.notify_all();
  // Runs after the lock is released, as the last step, because it may wake the thread blocked in
  // Serve.
  if (auto f = std::move(s->on_end)) f();
}

// Only a message that does not decode gives false; unknown actions, unknown rooms and dropped
// events are logged and the link stays.
bool RoomServer::dispatch_message(const ThreadSafeConnPtr& conn, std::string& data) {
  {
    auto c = decode_contract(data);
    if (!c) {
      log().warn("listenConnection: " + c.error().what());
      return false;
    }
    switch (c->action) {
      case static_cast<int>(ActionType::Emit): {
        // A broadcast to a room nobody joined is the sender's mistake, not a reason to drop its link.
        auto st = Broadcast(c->event, Payload::Raw(std::move(c->payload)), {conn});
        if (!st) log().warn(st.error().what());
        break;
      }
      case static_cast<int>(ActionType::CallServer): handle_server_event(conn, c->event, std::move(c->payload)); break;
      case static_cast<int>(ActionType::On): BindClient(c->event, conn); break;
      case static_cast<int>(ActionType::Unbind): UnbindClient(c->event, conn); break;
      case static_cast<int>(ActionType::SendToClientsByIDs):
        SendToClients(c->clients_to_send, c->event, Payload::Raw(std::move(c->payload)));
        break;
      default: log().warn(fmt::format("Got unknown action: {}", c->action));
    }
  }
  return true;
}

}  // namespace tools::websocket::server
