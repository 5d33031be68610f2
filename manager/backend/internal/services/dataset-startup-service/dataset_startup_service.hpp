#pragma once
// The datasets' start-up repair: what an earlier run of the manager left unfinished.
//
//   dataset_startup_service::Service repair(datasets, cache, {.info = ..., .error = ...});
//   auto left = repair.Read(ctx);   // before anything serves: a load started afterwards is not one of them
//   ...                             // servers start
//   repair.Repair(ctx, left);       // loads rejected, internal datasets deleted
//
// Rules:
// - Read lists the loads left in state 0 and the internal (staging) datasets; a list that cannot be read is
//   logged and taken as empty.
// - Repair rejects the unfinished loads with "server shutdown" (the pending table of a load into a local
//   dataset, when it differs from the current one, is dropped first), then deletes the internal datasets one
//   by one with their tables, stopping at the first failure. Failures are logged, never returned: the rest
//   waits for the next start.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"

namespace manager::internal::services::dataset_startup_service {

using repository::dataset_repo::DatasetTables;
using ::tools::platform::Ctx;

struct Logs {
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> error;
};

struct Leftovers {
  std::vector<DatasetTables> unfinished;
  std::vector<DatasetTables> internal_datasets;
};

class Service {
 public:
  Service(std::shared_ptr<repository::dataset_repo::Repository> datasets,
          std::shared_ptr<::cache_connector::EngineHandlersInterface> cache, Logs logs);

  Leftovers Read(const Ctx& ctx) const;
  void Repair(const Ctx& ctx, const Leftovers& left) const;

 private:
  void reject_unfinished(const Ctx& ctx, const std::vector<DatasetTables>& unfinished) const;
  void delete_internal(const Ctx& ctx, const std::vector<DatasetTables>& internal_datasets) const;

  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache_;
  Logs logs_;
};

}  // namespace manager::internal::services::dataset_startup_service
