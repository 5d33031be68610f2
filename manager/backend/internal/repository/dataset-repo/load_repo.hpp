#pragma once
// The dataset repository's operations of a load: the dataset as a load reads it (columns in column order
// with their calculated-column records, query fields, local record), its state, its local record, the
// joins that read its table, its row count, and the failing of the loads of a plug-in that ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/backend/internal/models/dataset.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::dataset_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// Whether e is the 404 service error "dataset not found" of the single reads.
bool is_dataset_not_found(const ::tools::platform::Error& e);

// Called for each rejected dataset as it was read (its state still 0).
using RejectCallback = std::function<Status(const models::Dataset&)>;

class LoadRepository {
 public:
  virtual ~LoadRepository() = default;
  // The dataset with its local record and lock, its query fields and its columns ("column"."order" ASC,
  // each with its calculated-column record and variables). No such dataset: 404 "dataset not found".
  virtual Result<models::Dataset> GetByID(const Ctx& ctx, std::uint64_t id) = 0;
  // Sets state and error message (state 1 also sets last_update_data); update_date is kept. State 0
  // changes nothing for a dataset that is loading already. Answers whether exactly one row changed: of
  // concurrent load starts on one dataset exactly one sees true.
  virtual Result<bool> UpdateState(const Ctx& ctx, std::uint64_t id, models::DatasetState state,
                                   const std::string& message) = 0;
  // A reload's start, in one statement under the dataset row's lock (the lock a completion's state change
  // takes): state 0 with an empty message and the new pending table name together, only when the dataset
  // is not loading already. Answers the previous pending table name, or nothing when no load was started
  // (loading already, or no local record). A completion thus never reads state 0 beside an older pending name.
  virtual Result<std::optional<std::string>> StartLoading(const Ctx& ctx, std::uint64_t id,
                                                          const std::string& pending) = 0;
  // Every join that reads the old table (current_collection or join_table_path) reads the new one.
  virtual Status UpdateJoinCollectionsNames(const Ctx& ctx, const std::string& old_name,
                                            const std::string& new_name) = 0;
  // Writes every column of the local record by its id.
  virtual Status SaveLocal(const Ctx& ctx, const models::DatasetLocal& local) = 0;
  // The dataset's row count.
  virtual Status UpdateMetadata(const Ctx& ctx, std::uint64_t id, const models::DatasetMetadata& metadata) = 0;
  // The datasets loading (state 0) whose local record names the plug-in, read in batches of 100 by id:
  // each gets state 2 with the message, then the callback. The first failure ends it; datasets handled
  // stay handled.
  virtual Status RejectPluginTasks(const Ctx& ctx, const std::string& plugin, const std::string& message,
                                   const RejectCallback& callback) = 0;
};

// The dataset repository (NewDatasetRepo) as the load path holds it.
std::shared_ptr<LoadRepository> NewLoadRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::dataset_repo
