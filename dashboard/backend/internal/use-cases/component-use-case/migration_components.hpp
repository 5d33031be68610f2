#pragma once
// The component use case behind the operations the component migrations call: each runs in a system
// context bound to the migration's transaction, so the use case's and the service's transactions join it.

#include <memory>

#include "common/backend/db-connector/tx/injector.hpp"
#include "dashboard/backend/internal/migrations/default_components.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"

namespace dashboard::internal::use_cases::component_use_case {

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<migrations::DefaultComponents> NewMigrationComponents(
    std::shared_ptr<Interface> use_case, std::shared_ptr<repository::db::ComponentRepo> components,
    std::shared_ptr<::db_connector::tx::Injector> injector);

}  // namespace dashboard::internal::use_cases::component_use_case
