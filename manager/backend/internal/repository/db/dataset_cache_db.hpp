#pragma once

// The manager's cache engine: the store named by the configuration's cache_type and cache_dsn, opened
// once at start and shared by every component that touches dataset rows.

#include <memory>
#include <string>

#include "common/backend/cache-connector/cache_connector.hpp"

namespace manager::internal::repository::db {

// CreateEngine(cache_type, cache_dsn) with mapper_log (the adaptor from the database clients' statement
// log to the application log). An unknown cache_type or a failing open gives the factory's error
// unchanged; the start stops on it.
tools::platform::Result<std::unique_ptr<cache_connector::EngineHandlersInterface>> NewDatasetCacheDB(
    const std::string& cache_type, const std::string& cache_dsn, std::shared_ptr<tools::db::SqlLogger> mapper_log);

}  // namespace manager::internal::repository::db
