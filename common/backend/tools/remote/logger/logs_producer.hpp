#pragma once
// The logs publisher and the two hooks every publishing service attaches: system lines to
// "logkeeper.<word>.system", audit records to "logkeeper.<word>.users", on the topic exchange "logkeeper"
// with the queue "logkeeper.service.logs" (at most 100000 messages) bound with "logkeeper.*.*".

#include <memory>
#include <string>

#include "common/backend/tools/logging/hooks/hooks.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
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
    std::shared_ptr<tools::rabbitmq::Connection> conn,
    std::vector<tools::rabbitmq::PublisherOption> extra = {});

// System lines (levels 0..6) to "logkeeper.<word>.system" in the hook's own text form (time, level, msg,
// RFC 3339 with the local offset). Entries whose context carries the no-publish marker are skipped; the
// publish runs in a fresh context with that marker. A failure is wrapped with error_text.
class RabbitmqHook : public tools::logging::Hook {
 public:
  RabbitmqHook(std::shared_ptr<LogsPublisher> p, std::string service_word, std::string error_text);
  std::vector<tools::logging::Level> levels() const override;
  tools::platform::Status fire(tools::logging::Entry& e) override;

 private:
  std::shared_ptr<LogsPublisher> pub_;
  std::string key_;
  std::string error_text_;
  std::shared_ptr<tools::logging::TextFormatter> formatter_;
};

// Audit records (level 9) formatted with the entry's own logger's formatter, published as
// "application/json" to "logkeeper.<word>.users" in a context that never ends.
class RabbitmqUserHook : public tools::logging::hooks::BaseAudit {
 public:
  RabbitmqUserHook(std::shared_ptr<LogsPublisher> p, std::string service_word);
  tools::platform::Status fire(tools::logging::Entry& e) override;

 private:
  std::shared_ptr<LogsPublisher> pub_;
  std::string key_;
};

}  // namespace tools::remote::logger
