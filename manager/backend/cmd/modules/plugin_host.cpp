#include "manager/backend/cmd/modules/plugin_host.hpp"

#include "common/backend/service/rpc_server.hpp"
#include "manager/backend/api/http/client-api/plugin/plugin.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"
#include "manager/backend/internal/rpc-server/rpc_server.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/services/cache-connector-service/cache_connector_service.hpp"
#include "manager/backend/internal/services/calculate-column-service/service.hpp"
#include "manager/backend/internal/services/dataset-updated-producer/dataset_updated_producer.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
#include "manager/backend/internal/tools/encryption/encryption.hpp"
#include "manager/backend/internal/use-cases/plugin-use-cases/plugin_use_cases.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

namespace {

// Without its publisher (the broker refused the exchange at start-up) a load's notification is a failure the
// receiver logs.
class NoLoadEvents final : public internal::rpc_server::plugin_api::LoadEvents {
 public:
  Status PublishDatasetLoadDataEvent(const Ctx&, const internal::models::Dataset&, int,
                                     const std::optional<::tools::platform::Error>&) override {
    return ::tools::platform::fail("dataset_updated_producer: no publisher");
  }
};

// The receiver's saved calculated columns, computed by the calculated-column service.
class SavedColumns final : public internal::rpc_server::plugin_api::CalculatedColumns {
 public:
  explicit SavedColumns(std::shared_ptr<internal::services::calculate_column_service::Interface> svc)
      : svc_(std::move(svc)) {}
  Status CalculateAndSaveLocal(const Ctx& ctx, const internal::models::Dataset& dataset,
                               const internal::models::Column& column) override {
    return svc_->CalculateAndSaveLocal(ctx, dataset, column);
  }

 private:
  std::shared_ptr<internal::services::calculate_column_service::Interface> svc_;
};

}  // namespace

PluginHost::PluginHost(Core& core, BrowserPush& push, Storage& storage,
                       internal::services::ms_manager_service::Settings settings)
    : core_(core) {
  auto& cfg = core.cfg;
  // The plug-in processes' lines go to the system log unless the settings name other sinks.
  if (!settings.info) settings.info = core.log.info_sink();
  if (!settings.warn) settings.warn = core.log.warn_sink();
  if (!settings.error) settings.error = core.log.error_sink();
  load_repo = internal::repository::dataset_repo::NewLoadRepo(core.extractor);
  datasource_repo = internal::repository::datasource_repo::NewDatasourceRepo(core.extractor);
  rpc_server_ = std::make_unique<::service::RpcServer>(core.log.info_sink());
  {
    auto loads = load_repo;
    auto browsers = push.browsers;
    plugins = internal::services::ms_manager_service::NewService(
        core.plugins_repo,
        [loads, browsers](const std::string& plugin, const std::string& message) -> Status {
          return loads->RejectPluginTasks(Ctx().with_timeout(kCallbackTimeout), plugin, message,
                                          [&browsers](const internal::models::Dataset& d) -> Status {
                                            browsers->BroadcastDatasetStateChanged(d.Base.Id, 2);
                                            return {};
                                          });
        },
        std::move(settings));
  }
  auto cipher = internal::tools::encryption::NewGCMEncryptionService(cfg.datasource_field_key);
  if (!cipher) core.log.fatal("cmd - Run Invoke failed: di - provideEncryption failed: " + cipher.error().what());
  datasource_service = internal::services::datasource_service::NewService(datasource_repo, *cipher, plugins);
  internal::services::importer_service::Settings is;
  is.rpc_network = cfg.rpc_network;
  is.rpc_socket_path = cfg.rpc_socket_path;
  is.debug = core.log.debug_sink();
  is.error = core.log.error_sink();
  importer = internal::services::importer_service::NewService(
      {core.cache, core.redis_db, load_repo, datasource_repo, plugins, datasource_service, push.browsers}, is);
  engines = internal::services::cache_connector_service::NewService(core.cache, datasource_repo, datasource_service);
  internal::rpc_server::plugin_api::Settings ps;
  ps.silence_timeout = std::chrono::seconds(cfg.plugin_load_silence_seconds);
  ps.error = core.log.error_sink();
  ps.trace = core.log.trace_sink();
  load_events_ = internal::services::dataset_updated_producer::NewProducer(core.rabbit, core.access_rights_repo,
                                                                           core.app_log, {.clock = core.clock});
  std::shared_ptr<internal::rpc_server::plugin_api::LoadEvents> events = load_events_;
  if (!events) events = std::make_shared<NoLoadEvents>();
  datashaper = ::tools::remote::datashaper_client::NewClient(core.http_client, core.gateway, "manager",
                                                             {.log = core.app_log}, cfg.shared_secret_key);
  calculated = internal::services::calculate_column_service::NewService(
      core.dataset_repo, push.browsers, datashaper, engines,
      internal::repository::column_repo::NewColumnRepo(core.extractor), core.app_log);
  push_handlers_ = internal::rpc_server::plugin_api::NewPluginService(
      {core.cache, core.redis_db, load_repo, core.dataset_repo, core.injector, push.browsers,
       std::make_shared<SavedColumns>(calculated), std::move(events)},
      ps);
  use_cases_ = internal::use_cases::plugin_use_cases::NewUseCase({core.plugins_repo, plugins, datasource_repo,
                                                                  datasource_service, storage.tmp_files,
                                                                  core.access_rights, core.log.error_sink()});
  handler_ = std::make_unique<ah::client_api::plugin::Handler>(core.rest, use_cases_);
}

PluginHost::~PluginHost() = default;

std::vector<ah::Route> PluginHost::routes() { return ah::bind(*handler_, ah::plugin_routes()); }

void PluginHost::check_plugins(const Ctx& ctx, const Ctx& run) {
  if (auto st = internal::use_cases::plugin_use_cases::RepairPluginStatuses(ctx, *core_.plugins_repo, *plugins,
                                                                            core_.log.warn_sink());
      !st) {
    // A stop during the check interrupts its statements: the ordinary shut-down follows.
    if (run.done()) return;
    core_.log.fatal("cmd - checkPlugins Invoke failed: " + st.error().what());
  }
}

Status PluginHost::serve_rpc(const Ctx&) {
  auto st = internal::rpc_server::Run(core_.cfg.rpc_network, core_.cfg.rpc_socket_path, push_handlers_, *rpc_server_,
                                      core_.log.info_sink());
  if (!st) core_.log.error("cmd - startRpcServer Run failed: " + st.error().what());
  return st;
}

void PluginHost::shutdown() {
  plugins->Shutdown();
  rpc_server_->shutdown();
  push_handlers_->Shutdown();
  calculated->Shutdown();
  if (load_events_) load_events_->Shutdown();
}

}  // namespace manager::cmd::modules
