/*
 * One forwarding call to the connector factory: mapper_log is moved in, and the caller becomes the
 * sole owner of the engine returned.
 */
#include "manager/backend/internal/repository/db/dataset_cache_db.hpp"

namespace manager::internal::repository::db {

tools::platform::Result<std::unique_ptr<cache_connector::EngineHandlersInterface>> NewDatasetCacheDB(
    const std::string& cache_type, const std::string& cache_dsn, std::shared_ptr<tools::db::SqlLogger> mapper_log) {
  return cache_connector::CreateEngine(cache_type, cache_dsn, std::move(mapper_log));
}

}  // namespace manager::internal::repository::db
