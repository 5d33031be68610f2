#pragma once
// The module API's dataset routes, for other services acting on a user's behalf:
//   GET  /api/module/v1/dataset             datasets (search, ids) with one user's levels (user_id)
//   GET  /api/module/v1/dataset/:id         the stored record with its default associations
//   GET  /api/module/v1/dataset/:id/access  whether a user may read the dataset: {"hasAccess": true} or 403
//   POST /api/module/v1/dataset/data        data options run as the user named by user_id
// Every route needs an authenticated module. The user on whose behalf a call is made is only ever named by
// its id: the snapshot the checks use is the manager's own (GetUserAccessInfo), never one from the body.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"

namespace manager::api::http::module_api::dataset {

class Handler {
 public:
  // Each dependency missing stops start-up with "is nil!".
  Handler(std::shared_ptr<internal::repository::dataset_repo::Repository> datasets,
          std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::services::access_rights_service::Service> access_rights,
          std::shared_ptr<internal::services::access_control_service::Service> access_control,
          std::shared_ptr<internal::services::dataset_service::Interface> queries,
          std::shared_ptr<::tools::logging::Logger> log);

  void ListDatasets(::tools::http::Context& c) const;
  void Dataset(::tools::http::Context& c) const;
  void DatasetCheckAccess(::tools::http::Context& c) const;
  void GetData(::tools::http::Context& c) const;

 private:
  std::shared_ptr<internal::repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::services::access_rights_service::Service> access_rights_;
  std::shared_ptr<internal::services::access_control_service::Service> access_control_;
  std::shared_ptr<internal::services::dataset_service::Interface> queries_;
  std::shared_ptr<::tools::logging::Logger> log_;
};

}  // namespace manager::api::http::module_api::dataset
