#pragma once
// The PATCH of one settings item as the project routes serve it: the item's own update, and in the same
// transaction the filter links of a filter item as its new payload names them. A payload that names a
// saved filter the item did not name before needs the manager's access for the caller to that filter's
// dataset, else the change is refused (403 "no access to dataset") and nothing of it stays.

#include <memory>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/use-cases/settings-item-use-case/settings_item_use_case.hpp"

namespace dashboard::cmd::modules {

std::shared_ptr<internal::use_cases::settings_item_use_case::UseCase> WithFilterLinks(
    std::shared_ptr<internal::use_cases::settings_item_use_case::UseCase> inner,
    std::shared_ptr<db_connector::tx::Injector> injector,
    std::shared_ptr<internal::repository::db::SettingsItemRepo> items,
    std::shared_ptr<internal::repository::db::LayerRepo> layers,
    ::tools::remote::manager_client::ManagerHTTPClientPtr manager, std::shared_ptr<const ::tools::logging::Logger> log);

}  // namespace dashboard::cmd::modules
