#pragma once
// The dataset repository's operations of a load: the dataset as a load reads it (columns in column order
// with their calculated-column settings, query fields, local record), its state, its local record, the
// joins that read its table, its row count, and the failing of the loads of a plug-in that ended.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/backend/internal/models/dataset.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::dataset_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The error of a dataset that does not exist (tested with is_dataset_not_found).
struct DatasetNotFound : ::tools::platform::ErrorPayload {
  std::string text() const override { return "dataset not found"; }
};
bool is_dataset_not_found(const ::tools::platform::Error& e);

class LoadRepository {
 public:
  virtual ~LoadRepository() = default;
  // The dataset with its columns ("column"."order" ASC, each with its calculated-column settings), its
  // query fields and its local record. No such dataset: an error carrying DatasetNotFound.
  virtual Result<models::Dataset> GetByID(const Ctx& ctx, std::uint64_t id) = 0;
  // Sets state and error message (state 1 also sets last_update_data). State 0 changes nothing for a
  // dataset that is loading already. Answers whether a row changed.
  virtual Result<bool> UpdateState(const Ctx& ctx, std::uint64_t id, models::DatasetState state,
                                   const std::string& message) = 0;
  // Every join that reads the old table reads the new one.
  virtual Status UpdateJoinCollectionsNames(const Ctx& ctx, const std::string& old_name,
                                            const std::string& new_name) = 0;
  // Writes every column of the local record by its id.
  virtual Status SaveLocal(const Ctx& ctx, const models::DatasetLocal& local) = 0;
  // The dataset's row count.
  virtual Status UpdateMetadata(const Ctx& ctx, std::uint64_t id, const models::DatasetMetadata& metadata) = 0;
  // The datasets loading (state 0) whose local record names the plug-in get state 2 with the message;
  // answers their ids.
  virtual Result<std::vector<std::uint64_t>> RejectPluginTasks(const Ctx& ctx, const std::string& plugin,
                                                               const std::string& message) = 0;
};

std::shared_ptr<LoadRepository> NewLoadRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::dataset_repo
