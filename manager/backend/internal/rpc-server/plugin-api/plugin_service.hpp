#pragma once
// The manager's "CORE" service: PushData takes the chunks the plug-ins push (their rows in batch form),
// checks each chunk's load token and queues it (20 chunks, pushers wait when it is full). Two stages follow,
// each one thread taking the chunks in order for every load: the first types the rows by the dataset's
// columns, the second (the receiver) inserts them into the load's pending table and, on the last chunk,
// makes that table current. A bounded queue between the two (32 chunks) lets chunks be typed while the ones
// before them are inserted; a full queue holds the typing and, through the first queue, the pushers. The
// inserts of one load share one transaction of the store while more of its chunks are next in line (up to
// commit_rows rows or commit_after): with random row ids a store rewrites fewer of its index pages per row the
// more rows a commit holds, and the rows are written as they come, none held back for a bigger commit. The
// transaction is committed whenever the receiver would wait (for the plug-in, or to let another load's chunk
// in) and before the load completes; a load that fails has it rolled back before its table is dropped. Typed
// rows are kept in compact form (a RowTable: the values alone), which with those two bounds holds a load's
// memory to a few tens of MiB whatever its size.
//
// A chunk is accepted only while its dataset is loading and the dataset's pending table is the token's, so
// a replayed or stale token never touches a live table. A load fails (state 2, its pending table dropped,
// its token deleted, the plug-in answered stop) when an insert fails, when a chunk carries an error, or
// when no chunk came for silence_timeout. A completion switches state, joins and local record in one
// transaction and drops the previous table (reloads) only afterwards.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/service/handlers.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/data-types/push_data.hpp"
#include "manager/backend/internal/services/dataset-updated-producer/dataset_updated_producer.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::internal::rpc_server::plugin_api {

using ::tools::platform::Status;

// The saved calculated columns of a dataset, computed again on its new table: called once the load's table
// became current, with the dataset as the switch left it (its local record naming that table).
class CalculatedColumns {
 public:
  virtual ~CalculatedColumns() = default;
  virtual Status CalculateAndSaveLocal(const ::tools::platform::Ctx& ctx, const models::Dataset& dataset,
                                       const models::Column& column) = 0;
};

// The dataset-updated notification of a finished load (with the error that ended its completion).
using LoadEvents = services::dataset_updated_producer::Interface;

struct Deps {
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache;
  std::shared_ptr<::tools::redis::Client> redis;
  std::shared_ptr<repository::dataset_repo::LoadRepository> loads;
  std::shared_ptr<repository::dataset_repo::Repository> datasets;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<services::websocket_service::Interface> browsers;
  std::shared_ptr<CalculatedColumns> calculated;
  std::shared_ptr<LoadEvents> events;
};

struct Settings {
  std::size_t queue_capacity = 20;
  std::chrono::milliseconds internal_lifetime{300'000};  // an internal dataset is deleted this long after its load
  std::chrono::milliseconds silence_timeout{600'000};    // a load with no chunk for this long fails
  std::chrono::milliseconds sweep_every{1'000};
  // A load's rows are written in one transaction of the store across its chunks, committed when no chunk of it
  // is next in line, before it completes, and at these bounds of rows and time (the time other writers of the
  // store may wait for it).
  std::size_t commit_rows = 262'144;
  std::chrono::milliseconds commit_after{2'000};
  std::function<void(const std::string&)> error, trace;
};

class PluginService : public ::service::CoreBatchHandlers {
 public:
  // Stops the receiver and the timers (queued chunks are dropped; their loads fail at the next start).
  virtual void Shutdown() = 0;
  // Fails a dataset's load with the message (state 2) and tells the browsers.
  virtual void RejectPushData(const models::Dataset& dataset, const std::string& message) = 0;
  // The tokens the receiver keeps: loads with chunks on the way, and ended loads whose last queued chunks
  // are still to be skipped. Zero once no chunk is queued.
  virtual std::size_t TrackedLoads() const = 0;
};

// Stops with "is nil!" when a collaborator is missing. Starts the receiver.
std::shared_ptr<PluginService> NewPluginService(Deps deps, Settings settings);

}  // namespace manager::internal::rpc_server::plugin_api
