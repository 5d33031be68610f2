/*
 * Ties the generic entity service to the manager's repositories: each binding pairs a queried
 * entity type with a reported one and a look-up by id. The bindings share the service's warning
 * sink and run when dependencies are asked for, not when they are bound.
 */
#include "manager/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::services::entity_dependencies_service {

using ::tools::entities::BindRepoHelper;
using ::tools::entities::EntityEventParams;

void Service::BindListeners(std::shared_ptr<repository::dataset_repo::Repository> datasets,
                            std::shared_ptr<repository::users_repo::Repository> users,
                            DatasourceGroupLookUp datasources) {
  ::tools::di::NotNil(datasets);
  ::tools::di::NotNil(users);
  ::tools::di::NotNil(datasources);
  // The listener keeps the raw service pointer and the reported name as a bare char pointer, so it
  // must not outlive the service, and the name must be a literal or live equally long. The look-up
  // is moved in, and with it the repository pointer it captured, which keeps the repository alive.
  auto bind = [this](const char* queried, const char* reported, ::tools::entities::LookUp look_up) {
    BindListener(queried, [this, reported, look_up = std::move(look_up)](const EntityEventParams& p) {
      return BindRepoHelper(reported, look_up, p, warnings());
    });
  };
  bind("datasource", "dataset-local",
       [datasets](const auto& c, std::uint64_t id) { return datasets->GetLocalDatasetsFromDataSource(c, id); });
  bind("datasource", "dataset-join",
       [datasets](const auto& c, std::uint64_t id) { return datasets->GetJoinedDatasetsFromDataSource(c, id); });
  bind("roles", "users", [users](const auto& c, std::uint64_t id) { return users->GetByRoleId(c, id); });
  bind("group", "users", [users](const auto& c, std::uint64_t id) { return users->GetByGroupId(c, id); });
  bind("group", "dataset-local",
       [datasets](const auto& c, std::uint64_t id) { return datasets->GetLocalDatasetsByGroupId(c, id); });
  bind("group", "dataset-join",
       [datasets](const auto& c, std::uint64_t id) { return datasets->GetJoinedDatasetsByGroupId(c, id); });
  // The caller's look-up is moved away here, so the nil check has to come earlier and nothing may
  // use it afterwards.
  bind("group", "datasource", std::move(datasources));
}

std::shared_ptr<Service> NewService(::tools::entities::WarningSink warnings) {
  return std::make_shared<Service>(std::move(warnings));
}

}  // namespace manager::internal::services::entity_dependencies_service
