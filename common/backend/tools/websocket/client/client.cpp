/*
 * Keeps one WebSocket connection to a room server, sends contracts over it and hands arriving
 * events to local handlers. NewClient dials and starts listen_events on a reader thread; each
 * decoded event goes through dispatch to the handler threads, and a failed read goes to reconnect.
 * The two sides share conn_ under connM_: sends take it shared, while reconnect holds it
 * exclusively until it has a new connection or the context ends. The handler table has its own
 * lock, rm_, so On and Unbind can change it while events arrive.
 */
#include "common/backend/tools/websocket/client/client.hpp"

#include <fmt/format.h>

#include <thread>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"

namespace tools::websocket::client {

using platform::fail;
using platform::Result;
using platform::Status;

// Complete only in this file, so code elsewhere cannot build the constructor's first argument and
// has to go through NewClient, although make_shared needs the constructor to be public.
struct Client::Private {};

Client::Client(Private, platform::Ctx ctx, std::string url, http::message::Headers headers, ClientSettings settings,
               ThreadSafeConnPtr first)
    : ctx_(std::move(ctx)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      settings_(std::move(settings)),
      conn_(std::move(first)) {}

// A read loop occupies its thread for as long as the client runs, hence the high limit for
// readers. Events are separate tasks on up to 16 handler threads, so handlers of successive events
// may overlap.
ClientExecutors::ClientExecutors()
    : handlers_(std::make_unique<platform::Executor>(
          platform::Executor::Options{.name = "ws-client-on",
                                      .threads = 1,
                                      .max_threads = 16,
                                      .queue_capacity = 4096,
                                      .overflow = platform::Executor::Overflow::reject})),
      readers_(std::make_unique<platform::Executor>(
          platform::Executor::Options{.name = "ws-client-read",
                                      .threads = 1,
                                      .max_threads = 4096,
                                      .queue_capacity = 4096,
                                      .overflow = platform::Executor::Overflow::reject})) {}

ClientExecutors::~ClientExecutors() {
  // The readers' stop ends their connections, so every loop returns; the handlers they queued run.
  readers_->stop(platform::Executor::StopMode::drain);
  // Stopped second, because a read loop can still submit events here until it returns.
  handlers_->stop(platform::Executor::StopMode::drain);
}

namespace {
Result<ThreadSafeConnPtr> open_conn(const std::string& url, const http::message::Headers& headers,
                                    const ClientSettings& s) {
  auto ws = KV_TRY(Dial(url, headers, DialOptions{.handshake_timeout = s.handshake_timeout, .ca_file = s.ca_file}));
  return std::make_shared<ThreadSafeConn>(std::move(ws), s.write_wait);
}
}  // namespace

std::shared_ptr<Client> Client::NewClient(const platform::Ctx& ctx, std::string url, http::message::Headers headers,
                                          ClientSettings settings) {
  (void)di::NotNil(settings.logger);
  // Both required settings are checked before dialling. The reference is to the executor itself,
  // so it stays valid when settings is moved into the client below.
  auto& r = di::NotNil(settings.executors)->readers();
  auto first = open_conn(url, headers, settings);
  if (!first) {
    settings.logger->warn("Error connecting to Websocket Server:" + first.error().what());
    return nullptr;
  }
  auto c = std::make_shared<Client>(Private{}, ctx, std::move(url), std::move(headers), std::move(settings),
                                    std::move(*first));
  // Ties the back-off to the readers' stop as well; otherwise a loop whose connection was ended by
  // the stop would go on reconnecting and never return.
  c->ctx_ = c->ctx_.with_stop_token(r.stop_token());
  // The task holds the client, which therefore lives until its loop ends even if the caller drops
  // its pointer.
  bool started = r.try_submit([c, st = r.stop_token()] {
    // Stopping the readers ends the connection in use, so a waiting read returns.
    std::stop_callback on_stop(st, [c] {
      // During a reconnect this waits for the lock, which is released once the back-off sees the
      // stopped context or a new connection is in place; that new connection is then ended here.
      std::shared_lock l(c->connM_);
      if (c->conn_) c->conn_->Conn()->end();
    });
    try {
      c->listen_events();
    } catch (const std::exception& e) {
      c->log().error(fmt::format("WS: reader failed: {}", e.what()));
    } catch (...) {
      c->log().error("WS: reader failed");
    }
  });
  if (!started) {
    c->log().warn("Error connecting to Websocket Server: no reader available");
    // Without a reader nobody would notice events or a lost connection, so the open connection is
    // not kept.
    c->conn_->Conn()->end();
    return nullptr;
  }
  return c;
}

Result<ThreadSafeConnPtr> Client::open() const { return open_conn(url_, headers_, settings_); }

std::uint64_t Client::Reconnects() const { return reconnects_.load(); }

// ---- sending

namespace {
Contract contract(ActionType a, const std::string& event, std::vector<std::uint64_t> ids = {}) {
  Contract c;
  c.action = static_cast<int>(a);
  c.event = event;
  c.clients_to_send = std::move(ids);
  return c;
}
}  // namespace

Status Client::write_contract(Contract c, const Payload* value) {
  // Encoding comes before the lock, so a value that fails to encode returns its error at once,
  // even during a reconnect, and sends nothing.
  if (value) c.payload = KV_TRY(value->encode());
  std::string text = encode_contract(c);
  // Sends do not exclude each other here, but they wait for a reconnect and keep conn_ from being
  // replaced during the write.
  std::shared_lock l(connM_);
  return conn_->WriteMessage(http::WsMessageType::text, std::move(text));
}

Status Client::CallServer(const std::string& event, const Payload& value) {
  return write_contract(contract(ActionType::CallServer, event), &value);
}

Status Client::Emit(const std::string& room, const Payload& value) {
  return write_contract(contract(ActionType::Emit, room), &value);
}

Status Client::On(const std::string& event, std::vector<ClientHandler> handlers) {
  {
    // Stored before the join is sent, so an event that follows the join at once finds its
    // handlers. They stay registered even if the send fails.
    std::lock_guard l(rm_);
    handlers_[event] = std::move(handlers);
  }
  return write_contract(contract(ActionType::On, event), nullptr);
}

Status Client::Unbind(const std::string& event) {
  {
    std::lock_guard l(rm_);
    handlers_.erase(event);
  }
  return write_contract(contract(ActionType::Unbind, event), nullptr);
}

Status Client::SendToClientsByIDs(const std::string& event, const std::vector<std::uint64_t>& ids,
                                  const Payload& value) {
  return write_contract(contract(ActionType::SendToClientsByIDs, event, ids), &value);
}

void Client::Disconnect() {
  // Closing makes the reader's next read fail, so unless the context has ended the client connects
  // again.
  std::shared_lock l(connM_);
  auto& ws = conn_->Conn();
  // close() sends the close frame and then ends the network connection.
  if (auto st = ws->close(http::kWsCloseNormal, "closed by disconnect"); !st) log().warn(st.error().what());
}

// ---- reading

void Client::listen_events() {
  for (;;) {
    ThreadSafeConnPtr conn;
    {
      // The lock covers only the copy, not the blocking read; reconnect later takes it exclusively
      // on this same thread.
      std::shared_lock l(connM_);
      conn = conn_;
    }
    auto msg = conn->ReadMessage();
    // A message that cannot be decoded is treated like a failed read and leads to a new
    // connection.
    Result<Event> ev = msg ? decode_event(msg->data) : Result<Event>(std::unexpected(msg.error()));
    if (!ev) {
      if (!reconnect()) return;
      continue;
    }
    dispatch(std::move(*ev));
  }
}

void Client::dispatch(Event ev) {
  std::vector<ClientHandler> handlers;
  {
    std::lock_guard l(rm_);
    auto it = handlers_.find(ev.event);
    // Copied, so an event already queued runs with the handlers it found here, even if On or
    // Unbind changes the table meanwhile.
    if (it != handlers_.end()) handlers = it->second;
  }
  if (handlers.empty()) {
    log().warn("WS: i got not registered event - " + ev.event);
    return;
  }
  auto self = shared_from_this();
  // Does not wait for room in the queue: a slow handler costs events rather than holding up the
  // read loop.
  bool queued = settings_.executors->handlers().try_submit(
      [self, body = std::move(ev.payload), handlers = std::move(handlers)]() mutable {
        run_handlers(handlers, std::make_shared<WSContext>(self->ctx_, std::move(body), self), self->log());
      });
  if (!queued) log().warn("WS: handlers busy, event dropped - " + ev.event);
}

Status Client::reconnect() {
  std::unique_lock l(connM_);
  backoff::SigmoidBackoff b(15, 0.5, 15);
  if (settings_.configure_backoff) settings_.configure_backoff(b);
  for (;;) {
    // The wait precedes each attempt, the first included. When the context has ended this returns
    // with conn_ still holding the old connection, so waiting sends go on and meet its error
    // instead of a null pointer.
    KV_CHECK(b.BackoffRetry(ctx_));
    auto next = open();
    if (!next) {
      log().info(fmt::format("WebSocketClient attemptReconnecting failed: {}", next.error().what()));
      continue;
    }
    log().info("WebSocketClient successfully reconnected");
    auto old = std::move(conn_);
    conn_ = std::move(*next);
    // The old connection can still be open when an undecodable message, not a network failure, led
    // here.
    if (old->Conn()->is_open()) (void)old->Conn()->close(http::kWsCloseNormal, "");
    reconnects_.fetch_add(1);
    return {};
  }
}

}  // namespace tools::websocket::client
