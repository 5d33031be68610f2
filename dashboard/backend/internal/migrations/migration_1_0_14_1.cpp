// 1.0.14.1: Fix default_component_ref map name: ma changed to map.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_14_1() {
  return versioned(
      "1.0.14.1", "Fix default_component_ref map name: ma changed to map",
      sql(R"sql(UPDATE default_components_ref SET default_component_key = 'map' WHERE default_component_key = 'ma';)sql"),
      sql(R"sql(UPDATE default_components_ref SET default_component_key = 'ma' WHERE default_component_key = 'map';)sql"));
}

}  // namespace dashboard::internal::migrations
