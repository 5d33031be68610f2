// 1.0.14.3: Display names of modules.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// Existing modules hold null here until a name is set, so readers must accept null. The downgrade
// loses the names that were entered.
Migration migrationVersion_1_0_14_3() {
  return versioned("1.0.14.3", "added module.display_name column.",
                   sql(R"sql(ALTER TABLE module ADD COLUMN display_name text DEFAULT NULL;)sql"),
                   sql(R"sql(ALTER TABLE module DROP COLUMN display_name;)sql"));
}

}  // namespace manager::internal::migrations
