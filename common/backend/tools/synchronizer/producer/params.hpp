#pragma once
// What the producing side of table replication is given: where the rows are, where the epoch counter is,
// the broker connection, and the names that make up every routing key, queue and Redis key.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::synchronizer::producer {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

struct Params {
  std::shared_ptr<db_connector::DB> DB;  // read outside any transaction
  std::shared_ptr<tools::redis::Client> Redis;
  std::shared_ptr<tools::rabbitmq::Connection> Rabbit;
  // Reads the trace context of requests and, with WithTraceInjection, writes it into events (required).
  std::shared_ptr<tools::tracing::TextMapPropagator> Propagator;
  std::string ServiceName;                                 // "manager"
  std::string Entity;                                      // the table
  std::chrono::milliseconds RegularEpochSendFrequency{0};  // 0: 60 s
  bool WithTraceInjection = false;
  tools::rabbitmq::LoggerConfig LoggerConfig{};
  // The columns that rows carry on the wire (events and resynchronisation answers); empty: every column.
  // A table holding secrets lists what its mirrors keep, so the rest never leaves the service.
  std::vector<std::string> Columns{};
  // How often the request listener is checked between notices of the connection, and opened again
  // when it ended.
  std::chrono::milliseconds ListenerCheckPeriod{std::chrono::seconds(2)};
  // Writes the fatal line when the channels cannot be opened (see transport::Exit); absent: standard error.
  transport::FatalFunc Fatal;
};

// "sync:epoch:<service>:<table>".
std::string EpochKey(const std::string& service, const std::string& entity);

}  // namespace tools::synchronizer::producer
