// 1.0.8.5: Add component filename column.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_8_5() {
  // Components already stored get the literal name 'default', so that value does not show that a
  // file of that name exists.
  return versioned("1.0.8.5", "Add component filename column",
                   sql(R"sql(ALTER TABLE component ADD COLUMN file_name text DEFAULT 'default';)sql"),
                   sql(R"sql(ALTER TABLE component DROP COLUMN file_name;)sql"));
}

}  // namespace dashboard::internal::migrations
