#pragma once
// The export notifications: one event per finished export, for the notification service, on the topic
// exchange "notifications" with the routing key "notifications.widget_exported" or
// "notifications.project_exported", persistent JSON.
//
//   auto producer = KV_TRY(NewProducer(broker_connection, log));
//   producer->PublishWidgetExportNotification(ctx, user_id, path, "w.xlsx", "Sales", std::nullopt);
//
// Publishing never holds an export: an event goes into a bounded queue and the call returns at once;
// one publishing task (a thread the producer owns and joins) sends the events in order, trying each again
// every `retry_pause` while the broker refuses it (so events wait out a broker restart). When the queue
// is full the event is dropped, counted (dropped()) and logged at warning level.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace dashboard::internal::remote::export_notifications_producer {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr const char* kExchange = "notifications";
inline constexpr const char* kWidgetExported = "notifications.widget_exported";
inline constexpr const char* kProjectExported = "notifications.project_exported";

// 1, or 2 when the export failed.
using EventLevel = std::int64_t;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status PublishProjectExportNotification(const Ctx& ctx, std::uint64_t user_id,
                                                  const std::string& storage_path, const std::string& filename,
                                                  const std::string& project_name, const std::string& layer_name,
                                                  const std::optional<std::string>& export_error) = 0;
  virtual Status PublishWidgetExportNotification(const Ctx& ctx, std::uint64_t user_id, const std::string& storage_path,
                                                 const std::string& filename, const std::string& widget_name,
                                                 const std::optional<std::string>& export_error) = 0;
};

// One publish to the broker: routing key and JSON body.
using PublishFn = std::function<Status(const Ctx& ctx, const std::string& key, const std::string& body)>;

struct Options {
  std::size_t queue_capacity = 1000;
  std::chrono::milliseconds retry_pause{1000};
  // The time of create_date (now unless a test fixes it).
  std::function<::tools::types::UTCTime()> now;
};

class Producer final : public Interface {
 public:
  // Stops with "is nil!" without a publish function or a log.
  Producer(PublishFn publish, std::shared_ptr<::tools::logging::Logger> log, Options options = {});
  // Stops the publishing task; events still queued are given up (and logged).
  ~Producer() override;

  Status PublishProjectExportNotification(const Ctx& ctx, std::uint64_t user_id, const std::string& storage_path,
                                          const std::string& filename, const std::string& project_name,
                                          const std::string& layer_name,
                                          const std::optional<std::string>& export_error) override;
  Status PublishWidgetExportNotification(const Ctx& ctx, std::uint64_t user_id, const std::string& storage_path,
                                         const std::string& filename, const std::string& widget_name,
                                         const std::optional<std::string>& export_error) override;

  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  struct Event {
    std::string key;
    std::string body;
  };
  void enqueue(Event e);
  void run(std::stop_token st);

  PublishFn publish_;
  std::shared_ptr<::tools::logging::Logger> log_;
  Options opts_;
  ::tools::platform::BlockingQueue<Event> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  std::jthread task_;  // last: joined before the rest goes
};

// The producer on a publisher with broker confirms on the exchange "notifications" (topic, durable).
Result<std::shared_ptr<Producer>> NewProducer(std::shared_ptr<::tools::rabbitmq::Connection> conn,
                                              std::shared_ptr<::tools::logging::Logger> log, Options options = {});

}  // namespace dashboard::internal::remote::export_notifications_producer
