#pragma once
// The user operations on components (read one, list, upload a package, create, update, delete) and the
// installation of system components from the packages folder. Role code 16 guards Get, Create, Update
// and Delete; per-component levels (1 read, 2 edit, 3 full) decide the rest.
//
//   auto up = KV_TRY(uc->Upload(user, {.Write = [&](int fd) { return part.save_to(fd); }, .FileName = "a.zip"}));
//   auto c = KV_TRY(uc->Create(user, {.Name = "Bar chart", .StoragePath = up.Path}));
//
// An upload parks the package in the temporary folder for 5 minutes and remembers the client's file name
// in the upload name cache; a create or update names the parked file. Clean-ups of package files and
// audit records run after the answer on the background executor (failures there are only logged).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/tmp-files/tmp_files.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/cache/component-cache/component_cache.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/component-service/component_service.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace dashboard::internal::use_cases::component_use_case {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
using UserResponse = ::tools::remote::manager_client::UserResponse;

struct RequestCreate {
  std::string Name;
  // A create: the temporary name Upload answered. An update: the component's current path (the package
  // stays) or a temporary name.
  std::string StoragePath;
  std::vector<models::UsersRights> Users;
  std::vector<models::GroupsRights> Groups;
};
using RequestUpdate = RequestCreate;

struct RequestUpload {
  // Writes the uploaded bytes, from their start, to the file descriptor; 0 or the errno of the failure.
  std::function<int(int fd)> Write;
  std::uint64_t FileSize = 0;
  // The file name the client gave the upload.
  std::string FileName;
};

struct ResponseUpload {
  std::map<std::string, std::string> Label;
  std::string Path;  // the temporary name
};

struct ListParams {
  std::optional<std::vector<std::uint64_t>> IncludeIDs;
  std::string Search;
  std::string OrderBy;
  std::string OrderDirection;
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
};

struct ListResponse {
  std::vector<models::ComponentWithRights> Components;
  std::int64_t Total = 0;
  std::map<std::uint64_t, UserResponse> Owners;
};

struct UpdateDefaultComponentResult {
  ::dashboard::internal::tools::Version OldVersion;
  ::dashboard::internal::tools::Version NewVersion;
  // The package files the update replaced (empty when nothing changed).
  std::vector<std::string> Replaced;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<models::ComponentWithRights> Get(const UserContext& uc, std::uint64_t id) = 0;
  virtual Result<ListResponse> List(const UserContext& uc, const ListParams& params) = 0;
  virtual Result<ResponseUpload> Upload(const UserContext& uc, const RequestUpload& req) = 0;
  virtual Result<models::ComponentWithRights> Create(const UserContext& uc, const RequestCreate& req) = 0;
  virtual Result<models::ComponentWithRights> Update(const UserContext& uc, std::uint64_t id,
                                                     const RequestUpdate& req) = 0;
  virtual Status Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids) = 0;

  // System components (callers pass a system context; a migration's also carries its transaction).
  virtual Status CreateDefaultComponent(const UserContext& uc, const std::string& path) = 0;
  // Replaces the package when the archive's version differs; the previous package's files are deleted in
  // the background after the update.
  virtual Result<UpdateDefaultComponentResult> UpdateDefaultComponent(const UserContext& uc,
                                                                      models::Component& component,
                                                                      const std::string& path) = 0;
  // As UpdateDefaultComponent, but the previous package's files are only answered in Replaced, for a
  // caller whose transaction has not committed yet; a failed update deletes the new upload itself. With
  // from_major_zero a stored major version 0 may change to any other.
  virtual Result<UpdateDefaultComponentResult> UpdateDefaultComponentKeepingFiles(const UserContext& uc,
                                                                                  models::Component& component,
                                                                                  const std::string& path,
                                                                                  bool from_major_zero = false) = 0;
  virtual Status RestoreDefaultComponent(const UserContext& uc, const std::string& key, std::uint64_t id) = 0;

  // Waits until the background tasks started so far have ended, at most for the bound; false on timeout.
  virtual bool WaitBackground(std::chrono::milliseconds bound) = 0;
};

struct Settings {
  // The system components folder (path.system_components).
  std::string system_components;
  std::size_t max_config_bytes = services::component_service::kDefaultMaxConfigBytes;
  std::chrono::milliseconds tmp_lifetime = std::chrono::minutes(5);
  // The bound of a background storage deletion.
  std::chrono::milliseconds cleanup_timeout = std::chrono::seconds(60);
};

struct Deps {
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<services::role_model_service::Interface> roles;
  std::shared_ptr<repository::db::ComponentRepo> components;
  std::shared_ptr<::tools::tmp_files::TmpFileRepo> tmp;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<services::component_service::Service> service;
  std::shared_ptr<cache::component_cache::Cache> cache;
  // Runs the clean-ups and audit records after the answer; a full one runs them on the caller's thread.
  std::shared_ptr<::tools::platform::Executor> background;
  std::shared_ptr<::tools::logging::Logger> log;
  Settings settings;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

}  // namespace dashboard::internal::use_cases::component_use_case
