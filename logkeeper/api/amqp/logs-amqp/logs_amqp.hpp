#pragma once
// The intake of the logs queue: "system" bodies appended as they came to the publishing service's file,
// "users" bodies (audit records) stored and appended too.
//
// An audit record is acknowledged only once it is stored: a database failure refuses it with requeue
// after a back-off (so nothing is lost while the database is away), and its line is written once, when
// it is stored; a body that does not decode is written to the file and refused without requeue. A record
// whose data the database refuses (a date or number it cannot hold, a violated constraint) would be
// refused on every delivery: it is logged with the reason, written to the file and acknowledged.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/delivery_context.hpp"
#include "common/backend/tools/rabbitmq/router.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "logkeeper/internal/logs-use-case/logs_use_case.hpp"
#include "logkeeper/internal/system-logs-repository/system_logs_repository.hpp"

namespace logkeeper::api::amqp::logs_amqp {

using tools::rabbitmq::DeliveryContext;

struct Options {
  // Pauses before a refused audit record goes back to the queue: doubling from the first up to the
  // largest while the database keeps failing.
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_max{15000};
};

// Whether a store failure is the database refusing the record's data, not the database being away.
bool refused(const tools::platform::Error& e);

// The service word of "logkeeper.<service>.<kind>": the second run of word characters, or none.
std::optional<std::string> service_from_key(const std::string& routing_key);

class Handler {
 public:
  Handler(std::shared_ptr<internal::system_logs_repository::Repo> repo,
          std::shared_ptr<internal::logs_use_case::Interface> use_case, std::shared_ptr<tools::logging::Logger> log,
          Options options = {});

  // "system": append, acknowledge (always).
  void PushLogs(DeliveryContext& d);
  // "users": decode, store, append, acknowledge; see above for the failures.
  void CreateUserLogs(DeliveryContext& d);

 private:
  bool write_body(DeliveryContext& d);  // false: no service in the key (logged, acknowledged)
  std::chrono::milliseconds next_pause();

  std::shared_ptr<internal::system_logs_repository::Repo> repo_;
  std::shared_ptr<internal::logs_use_case::Interface> use_case_;
  std::shared_ptr<tools::logging::Logger> log_;
  Options options_;
  std::mutex m_;
  int failures_ = 0;
};

// The logs group: exchange "logkeeper", queue "logkeeper.service.logs" (as every publisher declares
// them), prefetch 500, one consumer "logkeeper-logs-consumer".
std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter(const std::shared_ptr<Handler>& handler);
std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router,
                                                             std::shared_ptr<tools::logging::Logger> log);

}  // namespace logkeeper::api::amqp::logs_amqp
