#pragma once
// The plug-in host: the plug-in processes and their registry, the data sources' fields (sealing, secret
// marking), the load start, the engines per dataset, the push receiver and its RPC server, and /plugin.

#include <memory>

#include "manager/backend/cmd/modules/browser_push.hpp"
#include "manager/backend/cmd/modules/core.hpp"
#include "manager/backend/cmd/modules/storage.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

namespace service {
class RpcServer;
}
namespace manager::internal::services::importer_service {
class Interface;
}
namespace manager::internal::services::cache_connector_service {
class Interface;
}
namespace manager::internal::services::calculate_column_service {
class Interface;
}
namespace manager::internal::rpc_server::plugin_api {
class PluginService;
}
namespace manager::internal::services::dataset_updated_producer {
class Producer;
}
namespace manager::internal::use_cases::plugin_use_cases {
class Interface;
}
namespace manager::api::http::client_api::plugin {
class Handler;
}

namespace manager::cmd::modules {

class PluginHost final : public Module {
 public:
  PluginHost(Core& core, BrowserPush& push, Storage& storage,
             ::manager::internal::services::ms_manager_service::Settings settings);
  ~PluginHost() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported to the data sources.
  std::shared_ptr<::manager::internal::repository::dataset_repo::LoadRepository> load_repo;
  std::shared_ptr<::manager::internal::repository::datasource_repo::Repository> datasource_repo;
  std::shared_ptr<::manager::internal::services::ms_manager_service::Interface> plugins;
  std::shared_ptr<::manager::internal::services::datasource_service::Interface> datasource_service;
  std::shared_ptr<::manager::internal::services::importer_service::Interface> importer;
  std::shared_ptr<::manager::internal::services::cache_connector_service::Interface> engines;
  // the manager's one datashaper client (calculated columns, unsaved columns of data queries)
  ::tools::remote::datashaper_client::InterfacePtr datashaper;
  // the calculated-column service (saved columns after loads, previews, script checks)
  std::shared_ptr<::manager::internal::services::calculate_column_service::Interface> calculated;

  // the load notifications (null when their publisher could not be made)
  const std::shared_ptr<::manager::internal::services::dataset_updated_producer::Producer>& load_events() const {
    return load_events_;
  }

  // Start-up step: the plug-in check (each registered plug-in's status from whether it runs). A failure
  // ends the process with its fatal line, unless the run context has ended meanwhile: then the
  // interrupted check waits for the next start.
  void check_plugins(const Ctx& ctx, const Ctx& run);
  // Background task: the push receiver's RPC server, until shutdown().
  Status serve_rpc(const Ctx& ctx);
  // "server shutdown": the plug-ins stop (their loads fail at the next start), then the push server and
  // the receiver, then the saved-column computations still running (their datasets are repaired at the next
  // start), then the load notifications still waiting for the broker (bounded).
  void shutdown();

 private:
  Core& core_;
  std::unique_ptr<::service::RpcServer> rpc_server_;
  // the load notifications on "notifications" (null when its publisher could not be made)
  std::shared_ptr<::manager::internal::services::dataset_updated_producer::Producer> load_events_;
  std::shared_ptr<::manager::internal::rpc_server::plugin_api::PluginService> push_handlers_;
  std::shared_ptr<::manager::internal::use_cases::plugin_use_cases::Interface> use_cases_;
  std::unique_ptr<::manager::api::http::client_api::plugin::Handler> handler_;
};

}  // namespace manager::cmd::modules
