#pragma once
// Publishes to one exchange over its own channel of the service's Connection. Declares its exchange (and
// optionally one bound queue) when built and again after every reconnection; optionally retries a failed
// publish with the sigmoid back-off, writes the caller's trace into the headers, and logs every message.
// It keeps no messages of its own: a failed publish is retried by the calling task or returned to it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::rabbitmq {

struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

struct LoggerConfig {
  std::shared_ptr<tools::logging::LineLogger> Logger;      // absent: no message log
  std::function<std::string(const LogParams&)> Formatter;  // absent: "{exchange key}"
};

class Publisher;
using PublisherOption = std::function<void(Publisher&)>;

PublisherOption WithQueueDeclaration(QueueParams queue, std::string binding_key);
PublisherOption WithLogger(LoggerConfig cfg);
PublisherOption WithRetryPublish();
// Writes the caller's trace context into the headers with the given propagator (the service's; a null
// one is a wiring fault and stops the process).
PublisherOption WithPublishTrace(std::shared_ptr<tools::tracing::TextMapPropagator> propagator);
// Publish returns only once the broker has confirmed the message (publisher confirms); a message the
// broker did not confirm before the link dropped counts as failed and is retried.
PublisherOption WithPublishConfirms();

class Publisher {
 public:
  // The publisher's own lines (failed publishes, reconnections) go to log (required: a null one stops the
  // process). A log whose hooks hold this publisher (a broker copy of the log) has the hook taken out before
  // the publisher is let go (tools::logging::AttachedHook).
  static Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                                                         std::shared_ptr<tools::logging::Logger> log,
                                                         std::vector<PublisherOption> options = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes a copy of msg to the publisher's exchange.
  Status Publish(const Ctx& ctx, const std::string& key, bool mandatory, bool immediate, const Publishing& msg);
  // 11 or more failed attempts in a row.
  bool Broken() const { return consecutive_errors_.load() > 10; }
  uint32_t ConsecutiveErrors() const { return consecutive_errors_.load(); }
  bool ConnClosed() const { return conn_closed_.load(); }
  const ExchangeParams& Exchange() const { return exchange_; }

  // The maximum back-off wait of a retried publish, in seconds (15).
  double max_timeout_seconds = 15;

 private:
  friend PublisherOption WithQueueDeclaration(QueueParams, std::string);
  friend PublisherOption WithLogger(LoggerConfig);
  friend PublisherOption WithRetryPublish();
  friend PublisherOption WithPublishTrace(std::shared_ptr<tools::tracing::TextMapPropagator>);
  friend PublisherOption WithPublishConfirms();

  Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange, std::shared_ptr<tools::logging::Logger> log);
  Status prepare_channel();
  void watch(std::stop_token st, std::shared_ptr<NoticeReceiver> first);
  std::shared_ptr<Channel> channel() const;

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<tools::logging::Logger> log_;
  mutable std::mutex ch_m_;
  std::shared_ptr<Channel> ch_;
  std::atomic<uint32_t> consecutive_errors_{0};
  std::atomic<bool> conn_closed_{false};
  ExchangeParams exchange_;
  bool declare_queue_ = false;
  QueueParams queue_;
  std::string binding_key_;
  bool retry_publish_ = false;
  bool confirms_ = false;
  LoggerConfig logger_cfg_;
  std::shared_ptr<tools::tracing::TextMapPropagator> propagator_;  // absent: no trace headers
  std::stop_source stop_;
  std::jthread watcher_;
};

}  // namespace tools::rabbitmq
