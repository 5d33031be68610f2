#pragma once
// The layer operations behind the layer routes of a project. Each checks the caller's role codes and level
// on the project before it reads, runs its change in one transaction that first holds the project's row
// (so that names, order numbers and the rule that a project keeps a layer hold between concurrent
// requests), and writes its audit record after the commit.
//
//   auto uc = NewLayerUseCase({.injector = ..., .project_repo = ..., ...});
//   auto created = KV_TRY(uc->Create(user_ctx, project_id, {.Language = "en", .Name = "Sales"}));

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/layer-service/layer_service.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace dashboard::internal::use_cases::layer_use_case {

using services::layer_service::SaveRequest;
using services::layer_service::SettingsBinding;
using ::tools::platform::Result;
using ::tools::user_context::UserContext;

struct CreateResponse {
  models::Layer Layer;
  std::vector<SettingsBinding> Bindings;
};

struct GetResponse {
  models::Layer Layer;
  std::vector<SettingsBinding> Bindings;
  std::int64_t AccessRight = 0;
};

struct ListRequest {
  repository::db::LayerListParams LayerListParams;
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
};

struct ListResponse {
  std::vector<models::Layer> Layers;
  std::int64_t AccessRight = 0;
  std::int64_t Total = 0;
};

class UseCase {
 public:
  virtual ~UseCase() = default;
  // Role mask 3, level 2 (refused with an empty message); the layer copied last into its project.
  virtual Result<CreateResponse> CopyLayer(const UserContext& ctx, const std::string& language,
                                           std::uint64_t project_id, std::uint64_t layer_id) = 0;
  // Role mask 3, level 2; widgets placed need the caller's read level, saved filters placed the manager's
  // access to their datasets.
  virtual Result<CreateResponse> Create(const UserContext& ctx, std::uint64_t project_id,
                                        const SaveRequest& request) = 0;
  // Role mask 3, level 2 (refused with an empty message); the last layer of a project stays (400).
  virtual ::tools::platform::Status Delete(const UserContext& ctx, std::uint64_t project_id,
                                           std::uint64_t layer_id) = 0;
  // Level 1; a layer of another project is not found.
  virtual Result<GetResponse> Get(const UserContext& ctx, std::uint64_t project_id, std::uint64_t layer_id) = 0;
  // Level 1; a page of the project's layers and the count of all that match.
  virtual Result<ListResponse> List(const UserContext& ctx, std::uint64_t project_id, ListRequest request) = 0;
  // As Create, for what the layer did not hold before.
  virtual Result<CreateResponse> Update(const UserContext& ctx, std::uint64_t project_id, std::uint64_t layer_id,
                                        const SaveRequest& request) = 0;
};

// The saved filter a filter item's payload names; 0 for other items and payloads that do not decode.
std::uint64_t FilterOfItem(const models::SettingsItem& item, const ::tools::logging::Logger* log);

// The dataset a filter item's payload names itself (its dataset_select.dataset_id, read as the filter links
// read it: a JSON whole number); 0 for other items and payloads without one.
std::uint64_t DatasetOfItem(const models::SettingsItem& item);

// The manager's access for the caller to the dataset of each saved filter: refused, or a filter the mirror
// does not hold, is 403 "no access to dataset". op names the operation in wrapped failures.
::tools::platform::Status CheckFilterDatasets(const UserContext& ctx, const char* op, repository::db::LayerRepo& layers,
                                              ::tools::remote::manager_client::ManagerHTTPClient& manager,
                                              const std::set<std::uint64_t>& filter_ids);
// The manager's access for the caller to each dataset: refused is 403 "no access to dataset".
::tools::platform::Status CheckDatasets(const UserContext& ctx, const char* op,
                                        ::tools::remote::manager_client::ManagerHTTPClient& manager,
                                        const std::set<std::uint64_t>& dataset_ids);

struct Dependencies {
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::db::ProjectRepo> project_repo;
  std::shared_ptr<repository::db::LayerRepo> layer_repo;
  std::shared_ptr<services::role_model_service::Interface> roles;
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<services::layer_service::Service> layers;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  std::shared_ptr<const ::tools::logging::Logger> log;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<UseCase> NewLayerUseCase(Dependencies deps);

}  // namespace dashboard::internal::use_cases::layer_use_case
