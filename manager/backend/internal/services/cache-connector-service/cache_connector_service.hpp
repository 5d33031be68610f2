#pragma once
// The engine for a dataset's rows: the manager's own cache engine for a local dataset (or one without a
// data source), handed out behind a wrapper whose Disconnect does nothing; otherwise a new engine opened
// on the data source's database, which the caller's Disconnect closes.
//
//   auto engine = svc->GetEngine(ctx, dataset);
//   if (!engine) return fail_wrap(engine.error(), "...");
//   ... (*engine)->Count(ctx, rules) ...
//   (*engine)->Disconnect();

#include <memory>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"

namespace manager::internal::services::cache_connector_service {

using ::cache_connector::EngineHandlersInterface;
using ::tools::platform::Ctx;
using ::tools::platform::Result;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<std::unique_ptr<EngineHandlersInterface>> GetEngine(const Ctx& ctx, models::Dataset dataset) = 0;
};

// Forwards every operation to the engine it wraps, except Disconnect.
std::unique_ptr<EngineHandlersInterface> DatasetCacheDBNonWrapper(std::shared_ptr<EngineHandlersInterface> engine);

std::shared_ptr<Interface> NewService(std::shared_ptr<EngineHandlersInterface> cache,
                                      std::shared_ptr<repository::datasource_repo::Repository> datasources,
                                      std::shared_ptr<datasource_service::Interface> datasource_service,
                                      std::shared_ptr<::tools::db::SqlLogger> mapper_log = nullptr);

}  // namespace manager::internal::services::cache_connector_service
