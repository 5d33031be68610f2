#include "manager/backend/cmd/modules/datasets.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/cmd/modules/auth.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/data-line/data_line.hpp"
#include "manager/backend/internal/use-cases/data-line-use-case/data_line_use_case.hpp"

#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/services/dataset-updated-producer/dataset_updated_producer.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/scheduler-consumer/scheduler_consumer.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"
#include "manager/backend/api/http/client-api/dataset/column/column.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/services/calculate-column-service/service.hpp"
#include "manager/backend/internal/services/column-service/service.hpp"
#include "manager/backend/internal/use-cases/column-use-case/column_use_case.hpp"

namespace manager::cmd::modules {

namespace duc = ::manager::internal::use_cases::dataset_use_case;

namespace {

// The row counts of new merged datasets come with the data query service; until then the count job
// fails, logs, and the count stays 0.
class MetadataNotBuilt final : public duc::MetadataCollector {
 public:
  ::tools::platform::Result<::manager::internal::models::DatasetMetadata> CollectMetadata(const Ctx&,
                                                                                          std::uint64_t) override {
    return std::unexpected(
        ::tools::platform::Error("dataset_service CollectMetadata: the data query service is not built"));
  }
};

// The scheduler consumer's view of the use case.
class ScheduledReloads final : public ::manager::internal::services::scheduler_consumer::ScheduledUpdater {
 public:
  explicit ScheduledReloads(std::shared_ptr<duc::Interface> uc) : uc_(std::move(uc)) {}
  Status PerformScheduledUpdate(const Ctx& ctx, uint64_t job_id) override {
    return uc_->PerformScheduledUpdate(ctx, job_id);
  }

 private:
  std::shared_ptr<duc::Interface> uc_;
};

}  // namespace

Datasets::Datasets(Core& core, PluginHost& plugins, BrowserPush& push, Replication& replication, Scheduler& scheduler,
                   Auth& auth) {
  duc::Deps deps;
  deps.users = core.users_repo;
  deps.role_model = core.role_model;
  deps.access = core.access_rights;
  deps.importer = plugins.importer;
  deps.metadata = std::make_shared<MetadataNotBuilt>();
  deps.cache = core.cache;
  deps.injector = core.injector;
  deps.extractor = core.extractor;
  deps.datasets = core.dataset_repo;
  deps.rights_repo = core.access_rights_repo;
  deps.datasources = plugins.datasource_repo;
  auto column_repo = ::manager::internal::repository::column_repo::NewColumnRepo(core.extractor);
  deps.columns = column_repo;
  deps.datasource_service = plugins.datasource_service;
  deps.analytics = ::tools::remote::kestro_anal::NewRemote(core.http_client, core.app_log);
  deps.clock = core.clock;
  deps.schedules = scheduler.schedules();
  deps.scheduler = &scheduler.scheduler();
  deps.browsers = push.browsers;
  deps.column_producer = replication.columns_producer;
  deps.dataset_producer = replication.dataset_producer;
  deps.plugins = plugins.plugins;
  deps.load_events = plugins.load_events();
  deps.background = core.after_answer;
  deps.logs = {.info = core.log.info_sink(), .error = core.log.error_sink()};
  use_case_ = duc::NewUseCase(std::move(deps));
  scheduler.use_updater(std::make_shared<ScheduledReloads>(use_case_));

  namespace cuc = ::manager::internal::use_cases::column_use_case;
  cuc::Deps cols;
  cols.injector = core.injector;
  cols.extractor = core.extractor;
  cols.datasets = core.dataset_repo;
  cols.browsers = push.browsers;
  cols.column_producer = replication.columns_producer;
  cols.columns = ::manager::internal::services::column_service::NewService(column_repo, core.dataset_repo, core.cache,
                                                                           push.browsers);
  cols.calculated = plugins.calculated;
  cols.logs = {.info = core.log.info_sink(), .error = core.log.error_sink()};
  columns_ = cuc::NewUseCase(core.role_model, core.access_rights, core.cache, column_repo, std::move(cols));
  column_handler_ = std::make_unique<::manager::api::http::client_api::dataset::column::Handler>(core.rest, columns_);
  lines_ = ::manager::internal::use_cases::data_line_use_case::NewDataLineUseCases(
      {.role_model = core.role_model,
       .access = core.access_rights,
       .cache = core.cache,
       .datasets = core.dataset_repo,
       .restriction_rules =
           ::manager::internal::repository::data_restrictions_repo::NewDataRestrictionsRepo(core.extractor),
       .integration = auth.orvex(),
       .log = core.app_log});
  lines_handler_ =
      std::make_unique<::manager::api::http::client_api::data_line::Handler>(core.rest, core.access_rights, lines_);
}

Datasets::~Datasets() {
  if (columns_) columns_->Shutdown();
}

std::vector<::manager::api::http::Route> Datasets::routes() {
  auto out = ::manager::api::http::bind(*column_handler_, ::manager::api::http::column_routes());
  auto lines = ::manager::api::http::bind(*lines_handler_, ::manager::api::http::data_line_routes());
  out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return out;
}

}  // namespace manager::cmd::modules
