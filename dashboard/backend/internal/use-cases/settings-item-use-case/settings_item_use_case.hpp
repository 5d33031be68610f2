#pragma once
// Settings items one by one: the payload of one item replaced (PATCH of the item), and the callback through
// which a column the manager deleted leaves the table items that show it.
//
//   auto uc = NewLayerUseCase(injector, items, item_columns, roles, rights, data_options, log);
//   auto item = KV_TRY(uc->Update(user_ctx, project_id, item_id, {.payload = body}));
//   column_mirror.OnDelete(uc->SynchronizerDeleteColumns());   // runs inside the mirror's transaction

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/data-option-service/data_option_service.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace dashboard::internal::use_cases::settings_item_use_case {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;

// The body of a PATCH: the new payload's bytes, absent when the key is missing (a JSON null is kept as "null").
struct RequestUpdate {
  std::optional<std::string> payload;
};

// The item as saved with its layer (without the layer's own items).
struct UpdatedItem {
  models::SettingsItem item;
  models::Layer layer;
};

// (context, connection of the running mirror transaction, deleted column id) -> error.
using DeleteColumnsCallback = std::function<Status(const Ctx&, ::tools::db::Conn&, std::uint64_t)>;

class UseCase {
 public:
  virtual ~UseCase() = default;
  virtual Result<UpdatedItem> Update(const UserContext& ctx, std::uint64_t project_id, std::uint64_t item_id,
                                     const RequestUpdate& request) = 0;
  virtual DeleteColumnsCallback SynchronizerDeleteColumns() = 0;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<UseCase> NewLayerUseCase(
    std::shared_ptr<::db_connector::tx::Injector> injector, std::shared_ptr<repository::db::SettingsItemRepo> items,
    std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
    std::shared_ptr<services::role_model_service::Interface> roles,
    std::shared_ptr<services::access_rights_service::Service> rights,
    std::shared_ptr<const services::data_option_service::DataOptionService> data_options,
    std::shared_ptr<const ::tools::logging::Logger> log);

}  // namespace dashboard::internal::use_cases::settings_item_use_case
