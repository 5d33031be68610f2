#pragma once
// The project operations behind the project routes. Each checks the caller's role codes and level on the
// project before it reads, writes in one transaction and writes its audit record after the commit.
//
//   auto uc = NewProjectUseCase({.projects = ..., .project_service = ..., ...});
//   auto p = KV_TRY(uc->ReorderLayers(user_ctx, id, ids));

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/backend/tools/user-context/user_context.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/remote/export-notifications-producer/producer.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/layer-service/layer_service.hpp"
#include "dashboard/backend/internal/services/project-service/project_service.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"
#include "dashboard/backend/internal/services/widget-service/widget_service.hpp"
#include "common/backend/tools/remote/sharer-client/client.hpp"

namespace dashboard::internal::services::export_service {
class DataExporter;
class ExportService;
class ImageExporter;
}  // namespace dashboard::internal::services::export_service

namespace dashboard::internal::use_cases::project_use_case {

using ::tools::platform::Result;
using ::tools::user_context::UserContext;

// The fields of a project a client writes; users and groups name the rights rows to keep.
struct UpdateRequest {
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Theme;
  std::optional<std::uint64_t> ThemeID;
  std::vector<models::UsersRights> Users;
  std::vector<models::GroupsRights> Groups;
};

struct ListParams {
  repository::db::ProjectListParams QueryParams;
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
};
struct ListResponse {
  std::vector<models::ProjectWithRights> Projects;
  std::int64_t Total = 0;
  services::project_service::Owners Owners;
};

using CreateRequest = UpdateRequest;

class Interface {
 public:
  virtual ~Interface() = default;
  // Role mask 2; the named users and groups the manager knows; the project owned by the caller with its first
  // layer (named for the language), then read back as Get reads it.
  // Role mask 3, level 2 ("not enough access rights"); a copy owned by the caller under a free name, with the
  // source's layers, without theme reference and rights rows. The answer carries no layers.
  virtual Result<models::Project> CopyProject(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<models::ProjectWithRights> Create(const UserContext& ctx, const std::string& language,
                                                   const CreateRequest& request) = 0;
  // Role mask 3 and level 3 on every id ("no access rights"); the projects found are deleted with their
  // rights rows, one audit record each.
  virtual ::tools::platform::Status Delete(const UserContext& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // Level 1 (refused with an empty message, before the read); the project with its layers, rights rows,
  // the caller's level and, best-effort, the manager's details and owner.
  virtual Result<models::ProjectWithRights> Get(const UserContext& ctx, std::uint64_t id) = 0;
  // Level 1 ("not enough access rights"); the manager's record of a dataset linked to the filter on the
  // project (404 without the link).
  virtual Result<::tools::remote::manager_client::GetDatasetResponse> GetEmbeddedFilterAssociatedDataset(
      const UserContext& ctx, std::uint64_t id, std::uint64_t filter_id, std::uint64_t dataset_id) = 0;
  // Level 1 ("not enough access rights"); the saved filters placed on the project, a page and the total.
  virtual Result<std::pair<std::vector<models::Filter>, std::int64_t>> GetFilters(
      const UserContext& ctx, std::uint64_t id, const repository::db::FilterSearchParams& params) = 0;
  // The projects the caller may read (level 1), a page of them with the total and, best-effort, their owners.
  virtual Result<ListResponse> List(const UserContext& ctx, ListParams params) = 0;
  // Role mask 3, level 2 (refused with an empty message); the project with its layers in the new order.
  // Role mask 3, level 2 (refused with an empty message); another project's exact name is refused. The
  // rights rows are replaced only at level 3 (the named users and groups the manager knows); the owner stays.
  virtual Result<models::ProjectWithRights> Update(const UserContext& ctx, std::uint64_t id,
                                                   const UpdateRequest& request) = 0;
  virtual Result<models::ProjectWithRights> ReorderLayers(const UserContext& ctx, std::uint64_t id,
                                                          const std::optional<std::vector<std::uint64_t>>& ids) = 0;
};

struct Dependencies {
  std::shared_ptr<services::role_model_service::Interface> roles;
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<services::project_service::Service> projects;
  std::shared_ptr<services::layer_service::Service> layers;
  std::shared_ptr<repository::db::ProjectRepo> project_repo;
  std::shared_ptr<repository::db::FilterRepo> filters;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  std::shared_ptr<services::access_rights_service::AccessRightsRepo> rights_repo;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<const ::tools::logging::Logger> log;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewProjectUseCase(Dependencies deps);

// Share links of a project, kept by the manager for the calling user (space 1, the project as the source).
// Creating, changing and renewing need role mask 3 ("not enough role rights") and level 1 ("not enough access
// rights"); reading needs level 1 only. Each of the three sends the datasets of the widgets placed on the
// project's layers, once per placement. The manager's refusals keep its status and body; GetSharedProjectInfo
// answers no share where the manager answers 404. The audit record ("ShareCreate", "ShareEdit",
// "ShareDelete") goes out after the manager's answer from a task of its own.
//
//   auto share = NewProjectShareUseCase({.roles = ..., .sharer = ..., ...});
//   auto row = KV_TRY(share->ShareProject(user_ctx, id));
struct UpdateSharedProjectRequest {
  std::optional<std::string> Password;
  std::string SharedType;
  std::string TimeLimitType;
  std::uint64_t TimeLimitNumber = 0;
};

class ShareInterface {
 public:
  virtual ~ShareInterface() = default;
  virtual Result<std::optional<::tools::remote::manager_client::ShareResponse>> GetSharedProjectInfo(
      const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<::tools::remote::manager_client::ShareResponse> ShareProject(const UserContext& ctx,
                                                                              std::uint64_t id) = 0;
  virtual Result<::tools::remote::manager_client::ShareResponse> UpdateSharedProject(
      const UserContext& ctx, std::uint64_t id, const UpdateSharedProjectRequest& request) = 0;
  // A new hash; type, password and time limit stay.
  virtual Result<::tools::remote::manager_client::ShareResponse> UpdatedSharedURL(const UserContext& ctx,
                                                                                  std::uint64_t id) = 0;
  virtual ::tools::platform::Status CloseShared(const UserContext& ctx, std::uint64_t id) = 0;
};

struct ShareDependencies {
  std::shared_ptr<services::role_model_service::Interface> roles;
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<repository::db::ProjectRepo> project_repo;
  std::shared_ptr<repository::db::WidgetRepo> widgets;
  std::shared_ptr<services::widget_service::Service> widget_service;
  ::tools::remote::sharer_client::SharerHTTPClientPtr sharer;
  std::shared_ptr<const ::tools::logging::Logger> log;
};

// Each dependency missing stops start-up with "is nil!". Audit records still queued when the use case goes
// are written before it is gone.
std::shared_ptr<ShareInterface> NewProjectShareUseCase(ShareDependencies deps);

// Exports of what a project shows: the data of one element, the data of a layer's elements as one workbook,
// a rendered page or widget. Each checks role mask 3 and read access, then queues one task on the executor
// "project-export" and returns; the task builds the file, stores it under "exported_data" and publishes one
// export notification, success or failure, for the caller.
//
//   auto exports = NewProjectExports({.roles = ..., .settings = {.workers = 4, .queue = 64}});
//   KV_CHECK(exports->ExportElementDataAsync(user_ctx, id, "csv", "report.csv", request));  // 200 at once
//
// Refused before any task: a format without a writer (400 "unsupported type"), a PDF without a size and a
// dpi above 0 (400 validation error), a page address that is not http(s) on an allowed origin (400), and a
// full queue (503 "too many exports").
struct ExportData {
  std::string Name;  // the element's title
  ::tools::remote::manager_client::DatasetDataRequest Request;
};
struct ExportLayerDataRequest {
  std::string ExportTo;
  std::vector<ExportData> Exports;
};
struct ExportToImageRequest {
  std::string Filename;
  std::string Url;
  std::string Selector;
  std::string ExportTo;
  std::optional<std::string> Payload;  // raw JSON
  std::optional<std::int64_t> Height;
  std::optional<std::int64_t> Width;
  std::optional<std::int64_t> Dpi;
};
struct ExportSettings {
  std::size_t workers = 4;
  std::size_t queue = 64;  // exports waiting for a worker; one more is refused
  // Origins ("https://host:port") the renderer may be sent to, besides the origin of front_url.
  std::string front_url;
  std::vector<std::string> allowed_origins;
};
struct ExportDependencies {
  std::shared_ptr<services::role_model_service::Interface> roles;
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<repository::db::ProjectRepo> project_repo;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  // Owned by the exports module and outliving this.
  services::export_service::ExportService* writers = nullptr;
  const services::export_service::DataExporter* data = nullptr;
  const services::export_service::ImageExporter* images = nullptr;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage;
  std::shared_ptr<remote::export_notifications_producer::Interface> notifications;
  std::shared_ptr<::tools::logging::Logger> log;
  ExportSettings settings;
};
class Exports {
 public:
  virtual ~Exports() = default;
  virtual ::tools::platform::Status ExportElementDataAsync(const UserContext& ctx, std::uint64_t project_id,
                                                           const std::string& export_to, const std::string& filename,
                                                           ::tools::remote::manager_client::DatasetDataRequest req) = 0;
  virtual ::tools::platform::Status ExportLayerDataAsync(const UserContext& ctx, std::uint64_t project_id,
                                                         const std::string& filename, ExportLayerDataRequest req) = 0;
  virtual ::tools::platform::Status ExportToImageAsync(const UserContext& ctx, std::uint64_t project_id,
                                                       ExportToImageRequest req) = 0;
  // The service's stop: later calls are refused with 503 and queued exports never start (each publishes
  // its failure). Running exports get until `budget` ends to finish; those still running then are
  // cancelled (their context ends) and publish their failure. Returns once every export task is over.
  virtual void Stop(const ::tools::platform::Ctx& budget) = 0;
};
// Each dependency missing stops start-up with "is nil!"; workers and queue must be above 0.
std::shared_ptr<Exports> NewProjectExports(ExportDependencies deps);
// The name shown for an export file: ".png", then ".pdf", ".xlsx", ".csv", ".jpeg" cut once each, in this
// order, when the name ends with it.
std::string ParseExportName(std::string name);
// A payload whose "setting" object has a non-empty string "type" marks a widget export.
bool IsWidgetExport(const std::optional<std::string>& payload, const ::tools::logging::Logger* log = nullptr);

}  // namespace dashboard::internal::use_cases::project_use_case
