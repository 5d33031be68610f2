#pragma once
// The load start: prepares a new, empty cache table for a dataset's rows, records the load under a random
// token in Redis (24 hours) and asks the dataset's plug-in to read its source and push the rows to the
// manager's "CORE" service; the receiver finds the load's table through the token. Also the empty table of
// a dataset without a query, the drop of a pending table, and a data source's connection check.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/data-types/push_data.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

namespace manager::internal::services::importer_service {

using rpc_server::plugin_api::data_types::LoadDataType;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

struct Settings {
  std::string rpc_network = "unix";
  std::string rpc_socket_path = "/tmp/KESTROVANE/";
  std::int64_t chunk_limit = 1000;
  std::chrono::seconds token_lifetime{86'400};
  std::function<void(const std::string&)> debug, error;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status CheckConnection(const Ctx& ctx, const std::string& plugin,
                                 const std::vector<app_models::DatasourceField>& fields) = 0;
  virtual Status DropCachedPendingCollection(const Ctx& ctx, const std::optional<models::DatasetLocal>& local) = 0;
  virtual Status MakeEmptyCollection(const Ctx& ctx, std::uint64_t dataset_id) = 0;
  virtual Status StartLoadData(const Ctx& ctx, std::uint64_t dataset_id, LoadDataType type) = 0;
  // A reload's start: the dataset goes to loading and its new pending table is named in one write, only when
  // it is not loading already (false: nothing started). A failure after that write is returned with the
  // dataset still loading; the caller records it.
  virtual Result<bool> StartReload(const Ctx& ctx, std::uint64_t dataset_id, LoadDataType type) = 0;
};

// "collection_" and the Unix time in nanoseconds.
std::string NewCollectionName();
// A random UUID version 4, canonical lower-case text.
std::string NewToken();

struct Deps {
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache;
  std::shared_ptr<::tools::redis::Client> redis;
  std::shared_ptr<repository::dataset_repo::LoadRepository> datasets;
  std::shared_ptr<repository::datasource_repo::Repository> datasources;
  std::shared_ptr<ms_manager_service::Interface> plugins;
  std::shared_ptr<datasource_service::Interface> datasource_service;
  std::shared_ptr<websocket_service::Interface> browsers;
};

// Stops with "is nil!" when a collaborator is missing.
std::shared_ptr<Interface> NewService(Deps deps, Settings settings);

}  // namespace manager::internal::services::importer_service
