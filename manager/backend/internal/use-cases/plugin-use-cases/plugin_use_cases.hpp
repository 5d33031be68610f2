#pragma once
// The plug-in use cases behind /api/v1/plugin: the registry page with each plug-in's description, one
// plug-in's description, a connection check, a source's table list, a query's columns and the upload of a
// data file for the plug-ins that read files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/repository/file-system-repo/file_system_repo.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

namespace manager::internal::use_cases::plugin_use_cases {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The temporary-file store (file_system_repo.hpp): an uploaded plug-in file lives there for 12 hours.
using ::manager::internal::repository::file_system_repo::TmpFileRepo;

struct ColumnsResult {
  std::vector<tools::ms_manager::ColumnDescription> Columns;
  std::optional<::service::ProgressType> ProgressType;
};

struct UploadResult {
  std::string AbsolutePath;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual bool CheckConnection(const Ctx& ctx, const std::string& name,
                               const std::vector<::service::FieldValue>& fields) = 0;
  virtual Result<std::pair<std::vector<::service::ResultDatasetList>, int64_t>> DatasetList(
      const Ctx& ctx, std::optional<std::uint64_t> source_id, const std::string& name,
      const std::vector<::service::FieldValue>& query_fields) = 0;
  virtual Result<::service::MsTransportInfoResponse> Get(const Ctx& ctx, const std::string& name) = 0;
  virtual Result<ColumnsResult> GetColumns(const Ctx& ctx, std::optional<std::uint64_t> source_id,
                                           const std::string& name,
                                           const std::vector<::service::FieldValue>& query_fields) = 0;
  virtual Result<std::pair<std::vector<::service::MsTransportInfoResponse>, int64_t>> List(
      const Ctx& ctx, const repository::plugins_repo::ListParams& params) = 0;
  // A new temporary file (kept 12 hours) filled by write, which gets its descriptor and answers 0 or the
  // errno of its failure; the file's absolute path.
  virtual Result<UploadResult> Upload(const Ctx& ctx, const std::function<int(int fd)>& write) = 0;
};

struct Deps {
  std::shared_ptr<repository::plugins_repo::Repository> plugins_repo;
  std::shared_ptr<services::ms_manager_service::Interface> plugins;
  std::shared_ptr<repository::datasource_repo::Repository> datasources;
  std::shared_ptr<services::datasource_service::Interface> datasource_service;
  std::shared_ptr<TmpFileRepo> tmp_files;
  std::shared_ptr<::manager::internal::services::access_rights_service::Service> access;
  std::function<void(const std::string&)> error;
};

// Stops with "is nil!" when a collaborator is missing.
std::shared_ptr<Interface> NewUseCase(Deps deps);

// The start-up repair of the registry: each registered plug-in's status becomes whether it runs now (one that
// does not is warned about: "[checkPlugins] Plugin loading error: <name>"). Fails when the registry cannot be
// read or written ("cmd - checkPlugins GetPlugins failed" / "cmd - checkPlugins UpdateStatus failed").
Status RepairPluginStatuses(const Ctx& ctx, repository::plugins_repo::Repository& registry,
                            services::ms_manager_service::Interface& plugins,
                            const std::function<void(const std::string&)>& warn);

}  // namespace manager::internal::use_cases::plugin_use_cases
