#pragma once
// The rules behind every widget write (the widget row, its column index and its rights rows, in one
// transaction), the read of one widget with its rights rows and component, and the loaders that fill
// owners and components into loaded widgets.
//
//   KV_CHECK(service->Create(uc, widget));                   // widget.id and dates set
//   auto w = KV_TRY(service->Get(uc, id));                   // users, groups, component
//   KV_CHECK(tools::WaitFirstError(uc, {service->LoadOwners(uc, &owners, &page),
//                                       service->LoadComponents(uc, &components, &page)}));
//
// Errors are wrapped "widget_service service <Operation> <callee> failed"; service errors keep their status.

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
#include "dashboard/backend/internal/services/data-option-service/data_option_service.hpp"
#include "dashboard/backend/internal/tools/tools.hpp"

namespace dashboard::internal::services::widget_service {

using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::remote::manager_client::DataOption;
using ::tools::remote::manager_client::UserResponse;
using ::tools::user_context::UserContext;
using Ids = std::vector<std::uint64_t>;
using repository::db::UpdateWidgetData;

// A widget with the component it reads (filled on reads; not part of its JSON form).
struct Widget : models::Widget {
  std::optional<models::Component> component;
};

using OwnersMap = std::map<std::uint64_t, UserResponse>;
using ComponentsMap = std::map<std::uint64_t, models::Component>;

class Service {
 public:
  virtual ~Service() = default;
  // Row, index rows, rights rows of users and groups, owner row; all or nothing.
  virtual Status Create(const UserContext& ctx, Widget& widget) = 0;
  // Rows, index rows, rights rows and owner rows of the listed widgets; an empty list does nothing.
  virtual Status Delete(const UserContext& ctx, const Ids& ids) = 0;
  // A missing widget is the repository's not-found (404).
  virtual Result<Widget> Get(const UserContext& ctx, std::uint64_t id) = 0;
  // The dataset of each option, in order, repeats kept.
  virtual std::vector<std::uint64_t> GetAssociatedDatasets(
      const std::optional<std::vector<DataOption>>& options) const = 0;
  virtual tools::Awaitable LoadComponents(const UserContext& ctx, ComponentsMap* components,
                                          const std::vector<Widget>* widgets) = 0;
  virtual tools::Awaitable LoadOwner(const UserContext& ctx, Widget* widget) = 0;
  virtual tools::Awaitable LoadOwners(const UserContext& ctx, OwnersMap* owners,
                                      const std::vector<Widget>* widgets) = 0;
  // Rewrites the eight fields of data on widget_id and its index from widget's data options; with
  // has_full_access also replaces its rights rows by widget's users and groups. The owner row stays.
  virtual Status Update(const UserContext& ctx, const Widget& widget, std::uint64_t widget_id,
                        const UpdateWidgetData& data, bool has_full_access) = 0;
};

struct Dependencies {
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::db::WidgetRepo> widgets;
  std::shared_ptr<access_rights_service::AccessRightsRepo> rights;
  std::shared_ptr<repository::db::ComponentRepo> components;
  std::shared_ptr<repository::db::WidgetColumnRepo> widget_columns;
  std::shared_ptr<const data_option_service::DataOptionService> data_options;
  std::shared_ptr<::tools::logging::Logger> log;
};

// Each dependency missing stops the start with "is nil!".
std::shared_ptr<Service> NewWidgetService(Dependencies deps);

}  // namespace dashboard::internal::services::widget_service
