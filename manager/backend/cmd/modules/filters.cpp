#include "manager/backend/cmd/modules/filters.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/repository/dataset-segment-repo/dataset_segment_repo.hpp"
#include "manager/backend/internal/repository/filter-repo/filter_repo.hpp"
#include "manager/backend/internal/use-cases/dataset-segment-use-case/dataset_segment_use_case.hpp"
#include "manager/backend/internal/services/filter-service/filter_service.hpp"
#include "manager/backend/internal/use-cases/filter-use-case/filter_use_case.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/dataset/segment/segment.hpp"
#include "manager/backend/api/http/client-api/filter/filter.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

Filters::Filters(Core& core, Replication& replication) {
  filter_repo_ = internal::repository::filter_repo::NewFilterRepo(core.extractor, core.users_repo);
  filter_service_ = internal::services::filter_service::NewFilterService(filter_repo_, core.dataset_repo);
  filter_use_case_ = internal::use_cases::filter_use_case::NewUseCase({.injector = core.injector,
                                                                       .service = filter_service_,
                                                                       .filters = filter_repo_,
                                                                       .datasets = core.dataset_repo,
                                                                       .rights = core.access_rights,
                                                                       .rights_repo = core.access_rights_repo,
                                                                       .producer = replication.filter_producer,
                                                                       .log_error = core.log.error_sink()});
  filter_handler_ = std::make_unique<ah::client_api::filter::Handler>(core.rest, filter_use_case_, core.after_answer);

  segment_repo_ = internal::repository::dataset_segment_repo::NewDatasetSegmentRepo(core.extractor);
  auto& cfg = core.cfg;
  segment_use_case_ = internal::use_cases::dataset_segment_use_case::NewUseCase(
      {.role_model = core.role_model,
       .rights = core.access_rights,
       .segments = segment_repo_,
       .datasets = core.dataset_repo,
       .columns = internal::repository::column_repo::NewColumnRepo(core.extractor),
       .injector = core.injector,
       .timers = &core.timers,
       .lifetime = [&cfg] { return cfg.dataset_segment_lifetime_seconds; },
       .warn = core.log.warn_sink()});
  segment_handler_ = std::make_unique<ah::client_api::dataset::segment::Handler>(core.rest, segment_use_case_);
}

void Filters::start_segment_expiry() { segment_use_case_->StartExpiry(); }

Filters::~Filters() = default;

std::vector<ah::Route> Filters::routes() {
  return join(ah::bind(*filter_handler_, ah::filter_routes()), ah::bind(*segment_handler_, ah::segment_routes()));
}

}  // namespace manager::cmd::modules
