#pragma once
// What the consuming side of table replication is given: the mirror's database, the Redis position, the
// broker connection, the names, the kept columns and the service's own functions on the mirror's changes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/middlewares/logger/logger.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::synchronizer::consumer {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

// Extended functions: run inside the mirror change's transaction; a failure rolls the change back.
using OnEventCreateFunc = std::function<Status(const Ctx&, tools::db::Conn& tx, const nlohmann::json& value)>;
using OnEventUpdateFunc =
    std::function<Status(const Ctx&, tools::db::Conn& tx, const nlohmann::json& value, const nlohmann::json& before)>;
using OnEventDeleteFunc = std::function<Status(const Ctx&, tools::db::Conn& tx, uint64_t id)>;

struct ConsumerLoggerConfig {
  std::shared_ptr<tools::logging::LineLogger> Logger;
  tools::rabbitmq::middlewares::logger::Formatter Formatter;
};

struct Params {
  std::shared_ptr<db_connector::DB> DB;
  std::shared_ptr<tools::redis::Client> Redis;
  std::shared_ptr<tools::rabbitmq::Connection> Rabbit;
  // Reads the producer's trace context from events and answers, and writes it into requests (required).
  std::shared_ptr<tools::tracing::TextMapPropagator> Propagator;
  std::string ServiceName;          // the consuming service ("dashboards")
  std::string ProducerServiceName;  // "manager"
  std::string Entity;               // the table; the mirror is Entity + "_read_only"
  int MaxEventsQueueLen = 0;        // 0 or below: no limit
  std::vector<std::string> Fields;  // kept columns, "id" and "update_date" among them
  std::vector<OnEventCreateFunc> CreateFuncs;
  std::vector<OnEventUpdateFunc> UpdateFuncs;
  std::vector<OnEventDeleteFunc> DeleteFuncs;
  ConsumerLoggerConfig LoggerConfig;
  // The application log (errors of event handling); absent: standard error.
  std::shared_ptr<tools::logging::Logger> AppLog;
  // Deliveries of one event that fail to apply before it is set aside and the mirror resynchronised.
  int MaxApplyAttempts = 3;
  // A resynchronisation that receives no answer for this long ends without success and is tried again.
  std::chrono::milliseconds ResponseIdleTimeout{std::chrono::seconds(60)};
  // Attempts of one resynchronisation, with the sigmoid back-off (at most 15 s) between them: about a
  // minute in all, so a broker restart in the middle is survived.
  int SynchronizeAttempts = 20;
  // Writes the fatal line of a start-up failure (see transport::Exit); absent: standard error.
  transport::FatalFunc Fatal;

  // Appends each function to the list of its kind; an empty function stops the process with
  // "function must be OnEventCreateFunc or OnEventUpdateFunc or OnEventDeleteFunc".
  template <class... F>
  void AddExtendedFuncs(F&&... f) {
    (add(std::forward<F>(f)), ...);
  }

 private:
  void add(OnEventCreateFunc f);
  void add(OnEventUpdateFunc f);
  void add(OnEventDeleteFunc f);
};

// The four routing keys of a table's events: "<producer>.event.<table>.create|update|delete|epoch".
std::vector<std::string> keyEntityEvents(const std::string& producer, const std::string& entity);

}  // namespace tools::synchronizer::consumer
