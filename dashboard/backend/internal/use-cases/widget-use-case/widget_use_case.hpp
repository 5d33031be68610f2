#pragma once
// The operations behind the widget routes, with their role and per-entity checks and audit records, and
// the callback that strips a deleted manager column from every widget that used it.
//
//   auto w = KV_TRY(uc->Get(user_ctx, {.ID = id, .LayerID = layer}));
//   KV_CHECK(uc->Update(user_ctx, id, body));            // body: the PATCH object as received
//   mirror.AddExtendedFuncs(uc->SynchronizerDeleteColumns(), ...);
//
// Refusals are 403 "forbidden" service errors. Checks come before reads: a widget that does not exist is
// refused for ordinary callers and "not found" (404) for super users. Create and Update need the
// manager's read access for the writer on every dataset the stored widget did not already name.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/synchronizer/consumer/params.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"
#include "dashboard/backend/internal/services/widget-service/widget_service.hpp"

namespace dashboard::internal::use_cases::widget_use_case {

using services::widget_service::Widget;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::remote::manager_client::DataOption;
using ::tools::remote::manager_client::DatasetResponse;
using ::tools::remote::manager_client::GetDatasetResponse;
using ::tools::remote::manager_client::UserResponse;
using ::tools::synchronizer::consumer::OnEventDeleteFunc;
using ::tools::user_context::UserContext;

struct WidgetRequest {
  std::uint64_t ID = 0;
  std::uint64_t LayerID = 0;  // a layer through which the caller sees the widget; 0 for none
};

struct CreateRequest {
  std::string Name;
  std::string Description;
  std::string NameAlignment;
  std::string DescriptionAlignment;
  std::optional<std::vector<DataOption>> DataOptions;
  ::tools::types::RawJSON ViewOptions;
  std::uint64_t ComponentID = 0;
  std::optional<std::vector<models::UsersRights>> Users;
  std::optional<std::vector<models::GroupsRights>> Groups;
};

struct ListRequest {
  repository::db::WidgetListParams QueryParams;  // its query is set by List
  std::uint64_t LayerID = 0;
  std::int64_t Limit = 30;
  std::int64_t Offset = 0;
};

struct ListResponse {
  std::vector<Widget> Widgets;
  services::widget_service::OwnersMap Owners;
  services::widget_service::ComponentsMap Components;
};

struct InfoResponse {
  Widget widget;
  std::optional<UserResponse> Owner;
  std::vector<DatasetResponse> Datasets;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<Widget> Create(const UserContext& ctx, const CreateRequest& request) = 0;
  virtual Status Delete(const UserContext& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<Widget> Get(const UserContext& ctx, const WidgetRequest& request) = 0;
  virtual Result<GetDatasetResponse> GetDataset(const UserContext& ctx, std::uint64_t widget_id,
                                                std::uint64_t dataset_id) = 0;
  virtual Result<InfoResponse> GetInfo(const UserContext& ctx, const WidgetRequest& request) = 0;
  // The page, its owners and components, and the count without paging.
  virtual Result<std::pair<ListResponse, std::int64_t>> List(const UserContext& ctx, ListRequest request) = 0;
  // (context, the column mirror's transaction, column id): strips the column from every widget indexed
  // with it, inside that transaction; an error makes the mirror roll the whole deletion back.
  virtual OnEventDeleteFunc SynchronizerDeleteColumns() = 0;
  // fields: the request body as a JSON object, key by key.
  virtual Status Update(const UserContext& ctx, std::uint64_t widget_id, const nlohmann::json& fields) = 0;
};

struct Dependencies {
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  std::shared_ptr<services::role_model_service::Interface> roles;
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<services::widget_service::Service> widget_service;
  std::shared_ptr<const services::data_option_service::DataOptionService> data_options;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::db::WidgetRepo> widgets;
  std::shared_ptr<repository::db::WidgetColumnRepo> widget_columns;
  std::shared_ptr<repository::db::LayerRepo> layers;
  std::shared_ptr<repository::db::ComponentRepo> components;
  std::shared_ptr<::tools::logging::Logger> log;
};

// Each dependency missing stops the start with "is nil!".
std::shared_ptr<Interface> NewWidgetUseCase(Dependencies deps);

}  // namespace dashboard::internal::use_cases::widget_use_case
