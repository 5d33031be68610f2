#include "manager/backend/cmd/modules/filters.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/repository/filter-repo/filter_repo.hpp"
#include "manager/backend/internal/services/filter-service/filter_service.hpp"
#include "manager/backend/internal/use-cases/filter-use-case/filter_use_case.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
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
}

Filters::~Filters() = default;

std::vector<ah::Route> Filters::routes() { return ah::bind(*filter_handler_, ah::filter_routes()); }

}  // namespace manager::cmd::modules
