#pragma once
// The logs publisher and the two hooks every publishing service attaches: system lines to
// "logkeeper.<word>.system", audit records to "logkeeper.<word>.users", on the topic exchange "logkeeper"
// with the queue "logkeeper.service.logs" (at most 100000 messages) bound with "logkeeper.*.*". Exchange
// and queue are durable and every message is sent persistent, so a broker restart keeps what is queued.
//
// Neither hook makes the logging caller wait for the broker: each hands the formatted record to one
// delivery thread of its own through a bounded queue.
// - System lines (RabbitmqHook): when the queue is full the oldest waiting line is dropped and counted
//   (dropped()); the log file, written by its own hook, keeps every line.
// - Audit records (RabbitmqUserHook): never dropped; a caller waits only while the queue is full.
// Destroying a hook waits a few seconds for the queue to empty, then gives up on what the broker did not take
// (reported on stderr).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/logging/hooks/hooks.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"

namespace tools::remote::logger {

inline constexpr const char* kLogsExchange = "logkeeper";
inline constexpr const char* kLogsQueue = "logkeeper.service.logs";
inline constexpr const char* kLogsBindingKey = "logkeeper.*.*";
inline constexpr int kLogsQueueMaxLength = 100000;

// The parameters every publisher and consumer of the logs exchange declares.
tools::rabbitmq::ExchangeParams LogsExchangeParams();
tools::rabbitmq::QueueParams LogsQueueParams();
std::string SystemRoutingKey(const std::string& service_word);  // logkeeper.<word>.system
std::string UsersRoutingKey(const std::string& service_word);   // logkeeper.<word>.users

// A Publisher on the logs exchange with the queue declaration and retried publishing.
class LogsPublisher {
 public:
  explicit LogsPublisher(std::shared_ptr<tools::rabbitmq::Publisher> p) : pub_(std::move(p)) {}
  tools::platform::Status Publish(const tools::platform::Ctx& ctx, const std::string& key, bool mandatory,
                                  bool immediate, const tools::rabbitmq::Publishing& msg) {
    return pub_->Publish(ctx, key, mandatory, immediate, msg);
  }
  bool Broken() const { return pub_->Broken(); }
  tools::rabbitmq::Publisher& publisher() { return *pub_; }

 private:
  std::shared_ptr<tools::rabbitmq::Publisher> pub_;
};

tools::platform::Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn, std::vector<tools::rabbitmq::PublisherOption> extra = {});

// One delivery thread in front of the logs publisher (the hooks below use it).
class PublishQueue {
 public:
  PublishQueue(std::shared_ptr<LogsPublisher> p, std::string name, std::size_t capacity,
               tools::platform::Executor::Overflow overflow, std::string error_text);
  ~PublishQueue();
  // Queues one message for the key. Errors only once the queue stopped.
  tools::platform::Status push(std::string key, tools::rabbitmq::Publishing msg);
  // Waits until every queued message was handed to the broker (or failed); false after the limit.
  bool flush(std::chrono::milliseconds limit);
  uint64_t dropped() const { return ex_.stats().dropped; }
  uint64_t failed() const { return failed_.load(); }

 private:
  std::shared_ptr<LogsPublisher> pub_;
  std::string error_text_;
  std::stop_source give_up_;
  std::atomic<uint64_t> failed_{0};
  tools::platform::Executor ex_;
};

inline constexpr std::size_t kSystemLogQueue = 10000;
inline constexpr std::size_t kAuditLogQueue = 10000;

// System lines (levels 0..6) to "logkeeper.<word>.system" in the hook's own text form (time, level, msg,
// RFC 3339 with the local offset). Entries whose context carries the no-publish marker are skipped; the
// publish runs in a fresh context with that marker. A failure is wrapped with error_text.
class RabbitmqHook : public tools::logging::Hook {
 public:
  RabbitmqHook(std::shared_ptr<LogsPublisher> p, std::string service_word, std::string error_text,
               std::size_t queue_capacity = kSystemLogQueue);
  std::vector<tools::logging::Level> levels() const override;
  tools::platform::Status fire(tools::logging::Entry& e) override;
  // Lines dropped because the queue was full; lines the broker refused.
  uint64_t dropped() const { return queue_.dropped(); }
  uint64_t failed() const { return queue_.failed(); }
  bool flush(std::chrono::milliseconds limit) { return queue_.flush(limit); }

 private:
  std::string key_;
  std::shared_ptr<tools::logging::TextFormatter> formatter_;
  PublishQueue queue_;
};

// Audit records (level 9) formatted with the entry's own logger's formatter, published as
// "application/json" to "logkeeper.<word>.users" in a context that never ends.
class RabbitmqUserHook : public tools::logging::hooks::BaseAudit {
 public:
  RabbitmqUserHook(std::shared_ptr<LogsPublisher> p, std::string service_word,
                   std::size_t queue_capacity = kAuditLogQueue);
  tools::platform::Status fire(tools::logging::Entry& e) override;
  uint64_t failed() const { return queue_.failed(); }
  bool flush(std::chrono::milliseconds limit) { return queue_.flush(limit); }

 private:
  std::string key_;
  PublishQueue queue_;
};

}  // namespace tools::remote::logger
