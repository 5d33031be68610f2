#pragma once
// The service's one AMQP connection for its whole life: wraps the current broker connection, replaces it
// with the sigmoid back-off when the broker or the network drops it, and tells its users through one-shot
// notices (close: gone for good; reconnect: a new link is in place, or the reconnection was given up).
//
// Users subscribe right before they wait, and again after every notice:
//   auto rx = std::make_shared<NoticeReceiver>();
//   conn->NotifyClose(rx); conn->NotifyReconnect(rx);
//   auto n = rx->wait(stop);   // n->kind, n->err

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rabbitmq/broker.hpp"
#include "common/backend/tools/rabbitmq/oneshot.hpp"

namespace tools::rabbitmq {

using tools::platform::Ctx;

enum class NoticeKind { Close, Reconnect };
struct Notice {
  NoticeKind kind;
  std::optional<Error> err;  // no error: orderly close, or successful reconnection
};
using NoticeReceiver = OneShot<Notice>;

using DialFunc = std::function<Result<std::shared_ptr<BrokerConnection>>()>;

// Dials the broker with the services' settings (heartbeat 10 s); the password never appears in errors.
Result<std::shared_ptr<BrokerConnection>> Dial(const std::string& url, const std::string& connection_name = "");
// A dial function that dials the same URL with the same settings.
DialFunc DialFuncFor(const std::string& url, const std::string& connection_name = "");

class Connection {
 public:
  // Takes an open broker connection, the dial function and the log its lines go to (required: a null one
  // stops the process); starts the watcher. Never fails. A log whose hooks hold this connection (a broker
  // copy of the log) has the hook taken out before the connection is let go (tools::logging::AttachedHook).
  static std::shared_ptr<Connection> NewConnection(std::shared_ptr<BrokerConnection> conn, DialFunc dial,
                                                   std::shared_ptr<tools::logging::Logger> log);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<NoticeReceiver> NotifyClose(std::shared_ptr<NoticeReceiver> rx);
  std::shared_ptr<NoticeReceiver> NotifyReconnect(std::shared_ptr<NoticeReceiver> rx);
  // Takes rx out of both lists: a user that stops waiting before a notice came drops its receiver.
  void StopNotify(const std::shared_ptr<NoticeReceiver>& rx);
  // The receivers waiting for a notice, both lists together (a receiver in both counts twice).
  size_t NoticeReceivers() const;
  // True while no reconnection runs and Close was not called.
  bool IsAlive() const { return !reconnecting_.load(); }
  // Closes for good; does nothing while a reconnection runs or after an earlier Close.
  void Close();

  // The broker connection's own operations, on the current link.
  Result<std::shared_ptr<Channel>> NewChannel();
  bool IsClosed() const;
  std::string LocalAddr() const;
  std::shared_ptr<BrokerConnection> Current() const;
  // The log the connection was given (what the kit's parts built on it log through by default).
  const std::shared_ptr<tools::logging::Logger>& log() const { return logger_; }

  // The back-off of a reconnection (attempt 0, max 15 s); tests may replace how it waits.
  std::function<tools::platform::Status(const Ctx&, int attempt)> wait_hook;

 private:
  Connection(std::shared_ptr<BrokerConnection> conn, DialFunc dial, std::shared_ptr<tools::logging::Logger> log);
  void watch(std::stop_token st);
  tools::platform::Status reconnect(const Ctx& ctx);
  void broadcast(NoticeKind kind, std::optional<Error> err);
  // Writes a line to the application log from the connection's log thread: the watcher never waits for a
  // log hook (which may itself publish on this connection). Lines beyond the queue drop the oldest.
  void log_async(int level, std::string text);

  mutable std::mutex cur_m_;
  std::shared_ptr<BrokerConnection> current_;
  DialFunc dial_;
  std::shared_ptr<tools::logging::Logger> logger_;
  std::atomic<bool> reconnecting_{false};
  bool skipped_ = false;  // watcher only
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<NoticeReceiver>> notify_close_, notify_reconnect_;
  std::stop_source stop_;
  tools::platform::Executor log_{{.name = "amqp-log",
                                  .threads = 1,
                                  .queue_capacity = 256,
                                  .overflow = tools::platform::Executor::Overflow::drop_oldest}};
  std::jthread watcher_;
};

}  // namespace tools::rabbitmq
