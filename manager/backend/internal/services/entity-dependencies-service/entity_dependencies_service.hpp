#pragma once
// The manager's entity-dependency look-ups: which datasets read a data source, which users hold a role,
// and which users, datasets and data sources a group is a member of or has rights on.
//
//   queried      reported
//   datasource   dataset-local, dataset-join
//   roles        users
//   group        users, dataset-local, dataset-join, datasource

#include <functional>
#include <memory>

#include "common/backend/tools/entities/service.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::internal::services::entity_dependencies_service {

using DatasourceGroupLookUp = ::tools::entities::LookUp;

class Service : public ::tools::entities::Service {
 public:
  using ::tools::entities::Service::Service;
  // Binds the seven look-ups (start-up only).
  void BindListeners(std::shared_ptr<repository::dataset_repo::Repository> datasets,
                     std::shared_ptr<repository::users_repo::Repository> users, DatasourceGroupLookUp datasources);
};

// Its warnings go to `warnings` (required).
std::shared_ptr<Service> NewService(::tools::entities::WarningSink warnings);

}  // namespace manager::internal::services::entity_dependencies_service
