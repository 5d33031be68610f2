#pragma once
// The dataset repository: the look-ups of the entity dependencies and the start-up housekeeping (loads
// left unfinished, internal staging datasets). The rest of the datasets' storage comes with the
// datasets subsystem.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/entities/entity.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::dataset_repo {

using ::tools::entities::EntityInfo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A dataset with the cache tables of its local part.
struct DatasetTables {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> local_id;
  std::string collection_name;          // the current table ("" without a local part)
  std::string pending_collection_name;  // the table a load fills ("" when none)
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<std::vector<EntityInfo>> GetLocalDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetJoinedDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetLocalDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetJoinedDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) = 0;

  // Datasets still loading (state 0).
  virtual Result<std::vector<DatasetTables>> GetUnfinishedLoadTasks(const Ctx& ctx) = 0;
  // Those of the listed datasets still in state 0 become state 2 with the message; update_date is kept.
  virtual Status RejectUnfinishedLoadTasks(const Ctx& ctx, const std::string& message,
                                           const std::vector<std::uint64_t>& ids) = 0;
  // Internal (staging) datasets.
  virtual Result<std::vector<DatasetTables>> ListInternal(const Ctx& ctx) = 0;
  // Deletes the dataset row, its local part and those of its columns no other dataset references. Cache
  // tables are not dropped.
  virtual Status Delete(const Ctx& ctx, const DatasetTables& dataset) = 0;
};

std::shared_ptr<Repository> NewDatasetRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::dataset_repo
