#include "manager/backend/cmd/modules/data_queries.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/cmd/modules/auth.hpp"
#include "manager/backend/cmd/modules/plugin_host.hpp"
#include "manager/backend/cmd/modules/storage.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/data/data.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"
#include "manager/backend/internal/services/dataset-service/pivot-view/pivot_view.hpp"
#include "manager/backend/internal/use-cases/data-use-case/data_use_case.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;
namespace ds = ::manager::internal::services::dataset_service;

DataQueries::DataQueries(Core& core, PluginHost& plugin_host, Auth& auth, Storage& storage) {
  const auto& cfg = core.cfg;
  ds::pivot_view::Settings pivot{.heap_bytes = static_cast<std::size_t>(cfg.pivot_heap_megabytes) << 20,
                                 .time_bound = std::chrono::seconds(cfg.pivot_time_bound_seconds),
                                 .max_input_bytes = static_cast<std::size_t>(cfg.pivot_max_input_megabytes) << 20};
  queries = ds::NewService(
      {.access_rights = core.access_rights,
       .restriction_rules = internal::repository::data_restrictions_repo::NewDataRestrictionsRepo(core.extractor),
       .datasets = core.dataset_repo,
       .integration = auth.orvex(),
       .engines = plugin_host.engines,
       .pivot = ds::pivot_view::NewPivotView(core.timers, pivot),
       .datashaper = plugin_host.datashaper,
       .log = core.app_log},
      {.option_deadline = std::chrono::seconds(cfg.data_option_timeout_seconds)});
  use_case_ = internal::use_cases::data_use_case::NewUseCase(
      storage.export_records, internal::use_cases::data_use_case::NewCsvExporter(*storage.exporter));
  handler_ =
      std::make_unique<ah::client_api::data::Handler>(use_case_, core.rest, queries, core.shared_repo, core.app_log);
}

DataQueries::~DataQueries() = default;

std::vector<ah::Route> DataQueries::routes() { return ah::bind(*handler_, ah::data_routes()); }

}  // namespace manager::cmd::modules
