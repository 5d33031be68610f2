#include "manager/backend/cmd/modules/data_restrictions.hpp"

#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/dataset/data-restrictions/data_restrictions.hpp"
#include "manager/backend/internal/use-cases/data-restrictions-use-case/data_restrictions_use_case.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace internal = ::manager::internal;

DataRestrictions::DataRestrictions(Core& core) {
  datasets_ = internal::repository::dataset_repo::NewDataRestrictionsDatasetRepo(core.extractor);
  rules_ = internal::repository::data_restrictions_repo::NewDataRestrictionsRepo(core.extractor);
  use_case_ = internal::use_cases::data_restrictions_use_case::NewUseCase(core.access_rights, core.role_model,
                                                                          datasets_, rules_, core.injector);
  handler_ = std::make_unique<ah::client_api::dataset::data_restrictions::Handler>(core.rest, use_case_);
}

DataRestrictions::~DataRestrictions() = default;

std::vector<ah::Route> DataRestrictions::routes() { return ah::bind(*handler_, ah::data_restrictions_routes()); }

}  // namespace manager::cmd::modules
