// 1.0.3.1: add column system_component_key to component table.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_3_1() {
  // UNIQUE treats nulls as distinct in PostgreSQL, so all existing components can start with a
  // null key while two components can't share the same non-null one.
  return versioned("1.0.3.1", "Add column system_component_key to component table",
                   sql(R"sql(ALTER TABLE component ADD COLUMN system_component_key text UNIQUE;)sql"),
                   sql(R"sql(ALTER TABLE component DROP COLUMN system_component_key;)sql"));
}

}  // namespace dashboard::internal::migrations
