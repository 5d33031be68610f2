#pragma once
// The component records of the dashboard: rows of `component` with their user rights, group rights and
// owner, package files in the manager's storage, and the owners' user records from the manager. The
// service checks no role or entity right; its callers do.
//
//   auto stored = KV_TRY(svc->UploadToCloud(ctx, "/tmp/pkg.zip"));      // unpacked folder and archive
//   KV_CHECK(svc->Create(uc, component, users, groups));                 // name check, row, rights, owner
//   svc->DeleteFromCloud(fresh_ctx, {old});                              // one request: path, zip path
//
// Name checks run inside the writing transaction under the name's transaction lock, so concurrent creates
// or renames to one name end with one component and "already exists" for the others.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/access-rights/store.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/component-service/validations.hpp"

namespace dashboard::internal::services::component_service {

using ::tools::platform::Ctx;
using ::tools::user_context::UserContext;
using UserResponse = ::tools::remote::manager_client::UserResponse;

// What Update writes.
struct UpdateData {
  std::string Name;
  std::string Path;
  std::string ZipPath;
  models::ComponentConfig Config;
  bool IsDefaultComponent = false;
  std::optional<std::string> DefaultComponentRef;
  std::vector<models::UsersRights> Users;
  std::vector<models::GroupsRights> Groups;
};

struct UploadFromStorageResult {
  std::string UploadedPath;     // the unpacked folder
  std::string UploadedZipPath;  // the archive
};

// The stored form of a package's configuration.
models::ComponentConfig ToModel(const ComponentConfig& config);

class Service {
 public:
  virtual ~Service() = default;
  // Fills the component's id and dates; "already exists" (400, field name) when another component has
  // the name, and then nothing is written.
  virtual Status Create(const UserContext& ctx, models::Component& component,
                        const std::vector<models::UsersRights>& users,
                        const std::vector<models::GroupsRights>& groups) = 0;
  // Rows and rights of the components; package files stay (DeleteFromCloud after the commit).
  virtual Status Delete(const UserContext& ctx, const std::vector<models::Component>& components) = 0;
  // One storage request: each component's path, then its archive path, in order.
  virtual Status DeleteFromCloud(const Ctx& ctx, const std::vector<models::Component>& components) = 0;
  // The row with its rights rows (records, level and owner left for the caller); 404 without a row.
  virtual Result<models::ComponentWithRights> Get(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<std::optional<UserResponse>> LoadOwner(const UserContext& ctx, const models::Component& component) = 0;
  // One manager request for every owner (duplicates included); a failure leaves the map as it was.
  virtual Status LoadOwners(const UserContext& ctx, std::map<std::uint64_t, UserResponse>& owners,
                            const std::vector<models::ComponentWithRights>& components) = 0;
  // Rewrites the component from data (file name, owner, id and creation date stay); with full access its
  // rights become data's; every widget on the component is marked component_changed.
  virtual Status Update(const UserContext& ctx, models::Component& component, bool full_access,
                        const UpdateData& data) = 0;
  virtual Result<UploadFromStorageResult> UploadToCloud(const Ctx& ctx, const std::string& path) = 0;
};

struct Deps {
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::db::ComponentRepo> components;
  std::shared_ptr<repository::db::WidgetRepo> widgets;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage;
  std::shared_ptr<::tools::access_rights::Store> rights;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  std::shared_ptr<::tools::logging::Logger> log;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Service> NewComponentService(Deps deps);

}  // namespace dashboard::internal::services::component_service
