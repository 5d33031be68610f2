#include "common/backend/tools/rabbitmq/connection.hpp"

#include <pthread.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace tools::rabbitmq {

using tools::platform::fail;

void Connection::log_async(int level, std::string text) {
  // The log thread is drained before the logger goes (the destructor stops it first).
  (void)log_.submit(
      [l = logger_.get(), level, text = std::move(text)] { l->log(static_cast<tools::logging::Level>(level), text); });
}

Result<std::shared_ptr<BrokerConnection>> Dial(const std::string& url, const std::string& connection_name) {
  auto cfg = DialConfig::from_url(url);
  if (!cfg) return std::unexpected(cfg.error());
  cfg->heartbeat_seconds = 10;
  cfg->connection_name = connection_name;
  return BrokerConnection::open(*cfg);
}

DialFunc DialFuncFor(const std::string& url, const std::string& connection_name) {
  return [url, connection_name] { return Dial(url, connection_name); };
}

std::shared_ptr<Connection> Connection::NewConnection(std::shared_ptr<BrokerConnection> conn, DialFunc dial,
                                                      std::shared_ptr<tools::logging::Logger> log) {
  std::shared_ptr<Connection> c(new Connection(std::move(conn), std::move(dial), tools::di::NotNil(std::move(log))));
  c->watcher_ = std::jthread([raw = c.get()](std::stop_token) {
    pthread_setname_np(pthread_self(), "amqp-conn");
    try {
      raw->watch(raw->stop_.get_token());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "RabbitMQServer watcher failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "RabbitMQServer watcher failed\n");
    }
  });
  return c;
}

Connection::Connection(std::shared_ptr<BrokerConnection> conn, DialFunc dial,
                       std::shared_ptr<tools::logging::Logger> log)
    : current_(std::move(conn)), dial_(std::move(dial)), logger_(std::move(log)) {}

Connection::~Connection() {
  Close();
  stop_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  log_.stop(tools::platform::Executor::StopMode::drain);
  auto cur = Current();
  if (cur) (void)cur->close();
}

std::shared_ptr<NoticeReceiver> Connection::NotifyClose(std::shared_ptr<NoticeReceiver> rx) {
  std::unique_lock lock(mu_);
  notify_close_.push_back(rx);
  return rx;
}
std::shared_ptr<NoticeReceiver> Connection::NotifyReconnect(std::shared_ptr<NoticeReceiver> rx) {
  std::unique_lock lock(mu_);
  notify_reconnect_.push_back(rx);
  return rx;
}

void Connection::StopNotify(const std::shared_ptr<NoticeReceiver>& rx) {
  std::unique_lock lock(mu_);
  std::erase(notify_close_, rx);
  std::erase(notify_reconnect_, rx);
}

size_t Connection::NoticeReceivers() const {
  std::shared_lock lock(mu_);
  return notify_close_.size() + notify_reconnect_.size();
}

std::shared_ptr<BrokerConnection> Connection::Current() const {
  std::lock_guard lock(cur_m_);
  return current_;
}

Result<std::shared_ptr<Channel>> Connection::NewChannel() {
  auto c = Current();
  if (!c) return fail("Exception (504) Reason: \"channel/connection is not open\"");
  return c->channel();
}
bool Connection::IsClosed() const {
  auto c = Current();
  return !c || c->is_closed();
}
std::string Connection::LocalAddr() const {
  auto c = Current();
  return c ? c->local_addr() : "";
}

void Connection::Close() {
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  try {
    auto c = Current();
    if (c) {
      auto s = c->close();
      if (!s) logger_->debugf("RabbitMQServer closeConn Close failed: {}", s.error().what());
    }
  } catch (const std::exception& ex) {
    logger_->warnf("RabbitMQServer closeConn recovered: {}", ex.what());
  } catch (...) {
    logger_->warn("RabbitMQServer closeConn recovered: unknown");
  }
}

void Connection::broadcast(NoticeKind kind, std::optional<Error> err) {
  std::vector<std::shared_ptr<NoticeReceiver>> taken;
  {
    std::unique_lock lock(mu_);
    taken = kind == NoticeKind::Close ? std::move(notify_close_) : std::move(notify_reconnect_);
    notify_close_.clear();
    notify_reconnect_.clear();
    // Receivers take their notice without the broadcaster waiting for anyone.
    for (auto& rx : taken) {
      rx->deliver(Notice{kind, err});
      rx->close();
    }
  }
}

tools::platform::Status Connection::reconnect(const Ctx& ctx) {
  tools::backoff::SigmoidBackoff b(15, 0.5, 15);
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) {
    skipped_ = true;
    return {};
  }
  for (int attempt = 0;; ++attempt) {
    tools::platform::Status w = wait_hook ? wait_hook(ctx, attempt) : b.BackoffRetry(ctx);
    if (!w) return fail_wrap(w.error(), "RabbitMQServer attemptReconnecting failed");
    auto nc = dial_ ? dial_() : fail("no dial function");
    if (nc) {
      {
        std::lock_guard lock(cur_m_);
        current_ = std::move(*nc);
      }
      reconnecting_.store(false);
      return {};
    }
    log_async(static_cast<int>(tools::logging::Level::Info),
              fmt::format("RabbitMQServer attemptReconnecting failed: {}", nc.error().what()));
  }
}

void Connection::watch(std::stop_token st) {
  Ctx ctx = Ctx().with_stop_token(st);
  while (!st.stop_requested()) {
    auto cur = Current();
    if (!cur) return;
    auto rx = std::make_shared<OneShot<std::optional<Error>>>();
    cur->notify_close(rx);
    auto v = rx->wait(st);
    if (!v) return;  // stopping
    if (!*v) {
      broadcast(NoticeKind::Close, std::nullopt);
      return;
    }
    log_async(static_cast<int>(tools::logging::Level::Warn), "RabbitMQServer ListenAndServe NotifyClose");
    skipped_ = false;
    auto r = reconnect(ctx);
    if (r && skipped_) {
      // Close was called while the link went down: nothing to replace, the connection is gone for good.
      broadcast(NoticeKind::Close, std::nullopt);
      return;
    }
    if (!r) {
      log_async(static_cast<int>(tools::logging::Level::Error),
                fmt::format("RabbitMQServer ListenAndServe attemptReconnecting failed: {}", r.error().what()));
      broadcast(NoticeKind::Reconnect, r.error());
      return;
    }
    if (st.stop_requested()) return;
    log_async(static_cast<int>(tools::logging::Level::Info), "RabbitMQServer ListenAndServe reconnected successfully");
    broadcast(NoticeKind::Reconnect, std::nullopt);
  }
}

}  // namespace tools::rabbitmq
