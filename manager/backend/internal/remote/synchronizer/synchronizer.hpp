#pragma once
// The manager's side of table replication: the four tables other services mirror ("app_users", "column",
// "filter", "dataset"), the settings of their event producers and of their resynchronisation answerers.
//
//   auto users = users_producer::NewUserProducer(db, rabbit, redis, system_log);   // held by the use cases
//   auto answerers = startSynchronizerProducer(ctx, {db, redis, rabbit, system_log}, app_log);
//
// Rows of "app_users" leave the manager without their password hash and API token: events and answers
// carry only the columns the mirrors keep.
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/platform/task_group.hpp"
#include "common/backend/tools/synchronizer/producer/primary_sync.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"

namespace manager::internal::remote::synchronizer {

namespace producer = ::tools::synchronizer::producer;
using ::tools::platform::Ctx;

struct Deps {
  std::shared_ptr<db_connector::DB> db;                   // the plain metadata-database handle
  std::shared_ptr<::tools::redis::Client> redis;          // the client of the setting redis_db
  std::shared_ptr<::tools::rabbitmq::Connection> rabbit;  // the manager's broker connection
  std::shared_ptr<::tools::logging::LineLogger> system_log;
  // Writes the fatal line of a replication start-up that cannot go on; the process then ends at once. Empty:
  // the line goes to standard error.
  ::tools::synchronizer::transport::FatalFunc fatal;
  // The manager's trace-context propagator (requests read, events written with it).
  std::shared_ptr<::tools::tracing::TextMapPropagator> propagator;
};

inline constexpr const char* kServiceName = "manager";
// The replicated tables, in start order.
inline const std::vector<std::string> kEntities = {"app_users", "column", "filter", "dataset"};

// The columns each table's rows carry on the wire (empty: all of them).
std::vector<std::string> WireColumns(const std::string& entity);

// Event producer settings: epoch events every 180 s, trace injection, " ExchangeName=%s | RoutingKey=%s ".
producer::Params ProducerParams(const Deps& d, const std::string& entity);
// Answerer settings: no epoch events, no trace injection, " primary sync producer | ExchangeName=%s | RoutingKey=%s ".
producer::Params AnswererParams(const Deps& d, const std::string& entity);

// NewProducer, or the fatal line "di - <constructor> NewProducer failed: %s" and exit status 1.
std::unique_ptr<producer::ProducerInterface> NewProducerOrExit(const Deps& d, const std::string& entity,
                                                               const std::string& constructor);

// Starts the four answerers, one task each, in the order of kEntities, and returns once each listens. An answerer that
// cannot start consuming is logged ("cmd - startSynchronizerProducer NewPrimarySync failed: %v") and skipped; the
// answerers returned serve for as long as they are kept.
std::vector<std::unique_ptr<producer::PrimarySync>> startSynchronizerProducer(
    const Ctx& ctx, const Deps& d, std::shared_ptr<::tools::logging::Logger> app_log);

}  // namespace manager::internal::remote::synchronizer
