#pragma once
// The peer side of the room server: broadcast to rooms, call server-side handlers, join and leave rooms,
// send events to connections by identifier, and run local handlers for the events that arrive. A failed
// read reconnects with the sigmoid back-off (maximum 15 s) until the client's context ends; sends wait
// while a reconnect is in progress. Rooms are not joined again after a reconnect: call On again.
//
//   ClientExecutors executors;           // kept by the owner for longer than its clients are used
//   auto c = Client::NewClient(ctx, "ws://127.0.0.1:8080/api/v1/ws-server",
//                              {{"Module-Name", name}, {"Module-Token", secret}},
//                              {.logger = log, .executors = &executors});
//   if (!c) ...;                        // the first connection failed (logged); nothing is retried
//   c->SendToClientsByIDs("notification", {7, 9}, payload);
//
// To be rid of a client for good, end its context and call Disconnect.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/websocket/contract.hpp"
#include "common/backend/tools/websocket/thread_safe_conn.hpp"
#include "common/backend/tools/websocket/ws_context.hpp"

namespace tools::platform {
class Executor;
}

namespace tools::websocket::client {

class Interface;

// The threads of the room clients of one owner: "ws-client-read" runs each client's read loop,
// "ws-client-on" the local handlers of the events they receive. Ending it stops both: every reader's
// connection is ended, so its loop returns; handlers already queued still run; every thread is joined.
class ClientExecutors {
 public:
  ClientExecutors();
  ~ClientExecutors();
  ClientExecutors(const ClientExecutors&) = delete;
  ClientExecutors& operator=(const ClientExecutors&) = delete;

  platform::Executor& readers() { return *readers_; }
  platform::Executor& handlers() { return *handlers_; }

 private:
  std::unique_ptr<platform::Executor> handlers_;  // made first, so it ends after the readers
  std::unique_ptr<platform::Executor> readers_;
};

// The context of a local handler: the client's context, the received payload and the client.
class WSContext : public websocket::WSContext {
 public:
  WSContext(platform::Ctx ctx, std::string body, std::shared_ptr<Interface> client)
      : websocket::WSContext(std::move(ctx), std::move(body)), client_(std::move(client)) {}
  std::shared_ptr<WSContext> WithValue(std::string key, std::any value) const {
    return std::make_shared<WSContext>(ctx_with_value(std::move(key), std::move(value)), body_, client_);
  }
  Interface& Client() const { return *client_; }

 private:
  std::shared_ptr<Interface> client_;
};

using ClientHandler = std::function<void(const std::shared_ptr<WSContext>&)>;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual platform::Status CallServer(const std::string& event, const Payload& value) = 0;
  virtual void Disconnect() = 0;
  virtual platform::Status Emit(const std::string& room, const Payload& value) = 0;
  // Replaces the local handlers of the event, then joins the room of that name.
  virtual platform::Status On(const std::string& event, std::vector<ClientHandler> handlers) = 0;
  virtual platform::Status SendToClientsByIDs(const std::string& event, const std::vector<std::uint64_t>& ids,
                                              const Payload& value) = 0;
  // Drops the local handlers of the event, then leaves the room.
  virtual platform::Status Unbind(const std::string& event) = 0;
};

struct ClientSettings {
  std::chrono::milliseconds write_wait = std::chrono::seconds(1);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(45);
  // wss://: a PEM file of the CA certificates to trust instead of the system's store.
  std::string ca_file;
  // The owner's log (required).
  std::shared_ptr<logging::Logger> logger;
  // Where the read loop and the local handlers run (required; see ClientExecutors).
  ClientExecutors* executors = nullptr;
  // Applied to the back-off of every reconnect (tests shorten its waits here).
  std::function<void(backoff::SigmoidBackoff&)> configure_backoff;
};

class Client : public Interface, public std::enable_shared_from_this<Client> {
 public:
  // Opens the first connection and starts the reader; nullptr (after one warning) when it cannot. A
  // settings without logger or executors stops the process with "is nil!".
  static std::shared_ptr<Client> NewClient(const platform::Ctx& ctx, std::string url, http::message::Headers headers,
                                           ClientSettings settings);

  platform::Status CallServer(const std::string& event, const Payload& value) override;
  void Disconnect() override;
  platform::Status Emit(const std::string& room, const Payload& value) override;
  platform::Status On(const std::string& event, std::vector<ClientHandler> handlers) override;
  platform::Status SendToClientsByIDs(const std::string& event, const std::vector<std::uint64_t>& ids,
                                      const Payload& value) override;
  platform::Status Unbind(const std::string& event) override;

  // Completed reconnects (tests, metrics).
  std::uint64_t Reconnects() const;

  struct Private;
  Client(Private, platform::Ctx ctx, std::string url, http::message::Headers headers, ClientSettings settings,
         ThreadSafeConnPtr first);

 private:
  platform::Result<ThreadSafeConnPtr> open() const;
  platform::Status write_contract(Contract c, const Payload* value);
  void listen_events();
  platform::Status reconnect();
  void dispatch(Event ev);
  const logging::Logger& log() const { return *settings_.logger; }

  platform::Ctx ctx_;
  std::string url_;
  http::message::Headers headers_;
  ClientSettings settings_;
  mutable std::shared_mutex connM_;
  ThreadSafeConnPtr conn_;
  std::mutex rm_;
  std::unordered_map<std::string, std::vector<ClientHandler>> handlers_;
  std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace tools::websocket::client
