#include "manager/backend/cmd/modules/datasets.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/cmd/modules/auth.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/data-line/data_line.hpp"
#include "manager/backend/internal/use-cases/data-line-use-case/data_line_use_case.hpp"

#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/cmd/modules/data_queries.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"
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
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/dataset-local/dataset_local.hpp"
#include "manager/backend/api/http/client-api/dataset-merge/dataset_merge.hpp"
#include "manager/backend/api/http/client-api/dataset/dataset.hpp"
#include "manager/backend/api/http/module-api/dataset/dataset.hpp"

namespace manager::cmd::modules {

namespace duc = ::manager::internal::use_cases::dataset_use_case;

namespace {

namespace models = ::manager::internal::models;

// A dataset's whole row count, as the data query service counts it for a caller who sees every row.
class QueryServiceMetadata final : public duc::MetadataCollector {
 public:
  QueryServiceMetadata(std::shared_ptr<::manager::internal::repository::dataset_repo::Repository> datasets,
                       std::shared_ptr<::manager::internal::services::dataset_service::Interface> queries)
      : datasets_(std::move(datasets)), queries_(std::move(queries)) {}
  ::tools::platform::Result<models::DatasetMetadata> CollectMetadata(const Ctx& ctx, std::uint64_t id) override {
    auto dataset = datasets_->GetWithPreloads(ctx, id);
    if (!dataset) return std::unexpected(dataset.error().wrap("datasets CollectMetadata GetWithPreloads failed"));
    // The count's rules read the caller from the context: the owner as a super user, so that no row
    // restriction applies.
    auto all = std::make_shared<::app_types::type_module::UserAccessInfo>();
    all->is_super_user = true;
    all->user_id = dataset->OwnerId.value_or(0);
    const auto uc = ::tools::user_context::UserContext::New(ctx, {::tools::user_context::WithUserInfo(all)});
    return queries_->CollectMetadata(uc, *all, *dataset);
  }

 private:
  std::shared_ptr<::manager::internal::repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<::manager::internal::services::dataset_service::Interface> queries_;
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
                   Auth& auth, DataQueries& queries) {
  duc::Deps deps;
  deps.users = core.users_repo;
  deps.role_model = core.role_model;
  deps.access = core.access_rights;
  deps.importer = plugins.importer;
  deps.metadata = std::make_shared<QueryServiceMetadata>(core.dataset_repo, queries.queries);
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
  cols.restriction_rules =
      ::manager::internal::repository::data_restrictions_repo::NewDataRestrictionsRepo(core.extractor);
  cols.integration = auth.orvex();
  cols.log = core.app_log;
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
  namespace ah = ::manager::api::http;
  handler_ = std::make_unique<ah::client_api::dataset::Handler>(core.rest, use_case_, core.after_answer);
  local_handler_ = std::make_unique<ah::client_api::dataset_local::Handler>(core.rest, use_case_, core.after_answer);
  merge_handler_ = std::make_unique<ah::client_api::dataset_merge::Handler>(use_case_, core.rest, core.after_answer);
  module_handler_ = std::make_unique<ah::module_api::dataset::Handler>(
      core.dataset_repo, core.rest, core.access_rights, core.access_control, queries.queries, core.app_log);
}

Datasets::~Datasets() {
  if (columns_) columns_->Shutdown();
}

std::vector<::manager::api::http::Route> Datasets::routes() {
  namespace ah = ::manager::api::http;
  std::vector<ah::Route> out;
  auto add = [&out](std::vector<ah::Route> rs) {
    for (auto& r : rs) out.push_back(std::move(r));
  };
  add(ah::bind(*handler_, ah::dataset_routes()));
  add(ah::bind(*local_handler_, ah::dataset_local_routes()));
  add(ah::bind(*merge_handler_, ah::dataset_merge_routes()));
  add(ah::bind(*module_handler_, ah::module_dataset_routes()));
  add(ah::bind(*column_handler_, ah::column_routes()));
  add(ah::bind(*lines_handler_, ah::data_line_routes()));
  return out;
}

}  // namespace manager::cmd::modules
