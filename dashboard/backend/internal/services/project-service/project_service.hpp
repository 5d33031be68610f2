#pragma once
// Projects with their rights rows and owner: written, deleted and read together; the order of a project's
// layers; owners from the manager.
//
//   auto s = NewProjectService(injector, projects, manager, layers, rights, log);
//   KV_CHECK(s->Create(uc, project, users, groups));     // name check, then one transaction
//   auto p = KV_TRY(s->ReorderLayers(uc, id, ids));      // listed layers first, the rest after them

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/tools/tools.hpp"

namespace dashboard::internal::services::project_service {

using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
using Owners = std::map<std::uint64_t, models::UserResponse>;

class Service {
 public:
  virtual ~Service() = default;
  // Refuses a name another project has exactly ("already exists"), then writes the project, its users
  // and groups rows and its owner row in one transaction (the caller's, when it has one).
  virtual Status Create(const UserContext& ctx, models::Project& project, const std::vector<models::UsersRights>& users,
                        const std::vector<models::GroupsRights>& groups) = 0;
  // The projects with their rights rows and owners; nothing for an empty list.
  virtual Status Delete(const UserContext& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // The project, its layers and every users and groups row (no details, no level, no owner).
  virtual Result<models::ProjectWithRights> Get(const UserContext& ctx, std::uint64_t id) = 0;
  // Loads the layers when the list is absent; a present list, even empty, stays.
  virtual Status LoadAssociatedLayers(const UserContext& ctx, models::Project& project) = 0;
  virtual tools::Awaitable LoadOwner(const UserContext& ctx, models::ProjectWithRights* project) = 0;
  virtual tools::Awaitable LoadOwners(const UserContext& ctx, Owners* owners,
                                      const std::vector<models::ProjectWithRights>* projects) = 0;
  // Absent ids: nothing written. Otherwise the listed layers of the project first (first occurrence),
  // then the others in their order, numbered from 0; only order and update time are written.
  virtual Result<models::ProjectWithRights> ReorderLayers(const UserContext& ctx, std::uint64_t id,
                                                          const std::optional<std::vector<std::uint64_t>>& ids) = 0;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewProjectService(std::shared_ptr<::db_connector::tx::Injector> injector,
                                           std::shared_ptr<repository::db::ProjectRepo> projects,
                                           ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                                           std::shared_ptr<repository::db::LayerRepo> layers,
                                           std::shared_ptr<access_rights_service::AccessRightsRepo> rights,
                                           std::shared_ptr<const ::tools::logging::Logger> log);

}  // namespace dashboard::internal::services::project_service
