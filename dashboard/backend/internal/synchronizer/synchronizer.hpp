#pragma once
// The dashboard's mirrors of four manager tables (users, dataset columns, saved filters, datasets), each
// kept by a replication consumer of the toolkit with the dashboard's follow-ups:
//
//   entity      mirror                follow-ups, inside the mirror change's transaction
//   app_users   app_users_read_only   none
//   column      column_read_only      delete: the widgets' column clean-up, then the table items'
//   filter      filter_read_only      delete: the linked filter items go; update: merged into them
//   dataset     dataset_read_only     none
//
//   auto mirrors = StartSynchronizerConsumer(ctx, deps, *amqp_router);   // before the consumer server serves
//
// A mirror that cannot be trusted (no Redis status, no rows, 9000 or more events waiting) is resynchronised
// before StartSynchronizerConsumer returns, so the HTTP server starts on current mirrors.

#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/rabbitmq/router.hpp"
#include "common/backend/tools/synchronizer/consumer/consumer.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"

namespace dashboard::internal::synchronizer {

namespace consumer = ::tools::synchronizer::consumer;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

inline constexpr const char* kServiceName = "dashboards";
inline constexpr const char* kProducerServiceName = "manager";
inline constexpr int kMaxEventsQueueLen = 10000;

// A column follow-up: strips the deleted column (its id) from what uses it, on the mirror's transaction.
using DeleteColumnsFunc = consumer::OnEventDeleteFunc;

struct Deps {
  std::shared_ptr<db_connector::DB> db;                   // the metadata database
  std::shared_ptr<::tools::redis::Client> redis;          // synchronisation status
  std::shared_ptr<::tools::rabbitmq::Connection> rabbit;  // events and resynchronisations
  std::shared_ptr<::tools::tracing::TextMapPropagator> propagator;
  std::shared_ptr<::tools::logging::LineLogger> system_log;  // one line per delivery and per request
  std::shared_ptr<::tools::logging::Logger> app_log;         // errors of event handling
  ::tools::synchronizer::transport::FatalFunc fatal;         // a start-up that cannot go on
  // The filter follow-ups (SynchronizerDeleteFilter, SynchronizerUpdateFilter).
  std::shared_ptr<repository::db::SettingsItemRepo> settings_items;
  // The column follow-ups, in this order: the widgets', then the table settings items'. An empty one is
  // replaced by a stand-in that logs the column and succeeds.
  DeleteColumnsFunc widget_delete_columns;
  DeleteColumnsFunc settings_item_delete_columns;
  // Tests shorten these; zero keeps the toolkit's bounds.
  std::chrono::milliseconds response_idle_timeout{0};
};

// The values the four consumers share: database, Redis, broker, "dashboards", "manager", 10000 and the
// delivery log " primary sync consumer | ExchangeName=%s | RoutingKey=%s | Acked=%t ". No entity.
consumer::Params NewConsumerCommonParams(std::shared_ptr<db_connector::DB> db,
                                         std::shared_ptr<::tools::redis::Client> redis,
                                         std::shared_ptr<::tools::rabbitmq::Connection> rabbit);

// The kept columns of each mirror, in the order events carry them.
const std::vector<std::string>& MirrorFields(const std::string& entity);

// The four consumers in the order app_users, column, filter, dataset, each bound to `router`. The first
// failure ends the start, wrapped as "synchronizer StartSynchronizerConsumer startSynchronizerConsumer<Entity>
// failed" around "synchronizer startSynchronizerConsumer<Entity> NewConsumer failed".
Result<std::vector<std::unique_ptr<consumer::Consumer>>> StartSynchronizerConsumer(const Deps& deps,
                                                                                   ::tools::rabbitmq::Router& router);

}  // namespace dashboard::internal::synchronizer
