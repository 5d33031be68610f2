// 1.1.3.2: added binding_type column.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_1_3_2() {
  return versioned("1.1.3.2", "added binding_type column",
                   sql(R"sql(ALTER TABLE settings_binding ADD COLUMN binding_type text DEFAULT 'suggest';)sql"),
                   sql(R"sql(ALTER TABLE settings_binding DROP COLUMN binding_type;)sql"));
}

}  // namespace dashboard::internal::migrations
