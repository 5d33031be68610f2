#pragma once
// The notification that a dataset's load has ended, published on the topic exchange "notifications" for the
// notification service: the dataset's name and id, the users who may read it, and the load's error.
//
//   auto producer = NewProducer(conn, access_repo, log, {.clock = clock});   // null: no publisher
//   producer->PublishDatasetLoadDataEvent(ctx, dataset, 4, std::nullopt);
//
// Rules:
// - The caller's part (routing key, the readers' look-up, the JSON) runs in the call; a failed look-up is
//   returned and nothing is published (an event for nobody tells nobody).
// - The publish itself never runs in the call: the event goes to a bounded queue that one publishing task
//   owned by the producer empties, retrying while the broker is away. The caller (the push receiver's one
//   task that completes every load) therefore never waits for the broker. An event that finds the queue
//   full is dropped, counted and logged, and the call returns that error.
// - Shutdown() stops taking events, gives the queued ones drain_timeout to go out, then stops the task;
//   what is left is counted as dropped and logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/types/utc_time.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"

namespace manager::internal::services::dataset_updated_producer {

using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::Status;

inline constexpr const char* kExchange = "notifications";
inline constexpr const char* kDatasetLoadedKey = "notifications.dataset_loaded";
inline constexpr const char* kDatasetUpdatedKey = "notifications.dataset_updated";
inline constexpr const char* kSourceModuleName = "manager";

// event_level values
inline constexpr int kEventLevelInfo = 0;
inline constexpr int kEventLevelError = 2;

// The routing key of a load type's event; none for the loads after a query replacement (16) and of
// internal datasets (32). First loads (4, 8) are "loaded", every other value "updated".
std::optional<std::string> RoutingKey(int load_type);

struct EventData {
  std::string Name;
  std::uint64_t ID = 0;
  std::string Error;  // left out when empty
  template <class V>
  void visit(V& v) {
    v("name", Name);
    v("id", ID);
    v("error", Error, ::tools::json::kOmitEmpty);
  }
};

struct DatasetUpdatedNotification {
  ::tools::types::UTCTime CreateDate;
  std::vector<std::uint64_t> Users;
  std::string SourceModuleName = kSourceModuleName;
  dataset_updated_producer::EventData EventData;
  int EventLevel = kEventLevelInfo;
  template <class V>
  void visit(V& v) {
    v("create_date", CreateDate);
    v("users", Users);
    v("source_module_name", SourceModuleName);
    v("event_data", EventData);
    v("event_level", EventLevel);
  }
};
using ::tools::json::from_json;
using ::tools::json::to_json;

class Interface {
 public:
  virtual ~Interface() = default;
  // load_error: the failure of the load or of its completion; none when the load succeeded.
  virtual Status PublishDatasetLoadDataEvent(const Ctx& ctx, const models::Dataset& dataset, int load_type,
                                             const std::optional<Error>& load_error) = 0;
};

struct Settings {
  std::shared_ptr<::tools::platform::Clock> clock;  // required: the events' create_date
  std::size_t queue_capacity = 1024;                // events waiting for the broker
  std::chrono::milliseconds drain_timeout{5'000};   // Shutdown's bound for the queued events
};

class Producer : public Interface {
 public:
  // Idempotent; joins the publishing task.
  virtual void Shutdown() = 0;
  // Events dropped so far (queue full, or left at shut-down), and events published.
  virtual std::uint64_t Dropped() const = 0;
  virtual std::uint64_t Published() const = 0;
  // Events in the queue (not yet taken by the publishing task).
  virtual std::size_t Waiting() const = 0;
};

// Creates the publisher for "notifications" (topic, durable, declared waiting for the broker, publish retry on).
// When that fails it logs "dataset_updated_producer - NewProducer NewPublisher failed: <error>" and returns
// null. With the publisher made, a missing access-rights repository, log or clock stops the process ("is nil!").
std::shared_ptr<Producer> NewProducer(std::shared_ptr<::tools::rabbitmq::Connection> conn,
                                      std::shared_ptr<repository::access_rights_repo::Repository> access,
                                      std::shared_ptr<::tools::logging::Logger> log, Settings settings);

}  // namespace manager::internal::services::dataset_updated_producer
