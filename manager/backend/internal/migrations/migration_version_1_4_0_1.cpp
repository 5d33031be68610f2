// 1.4.0.1: The last error of a calculated column.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_4_0_1() {
  return versioned("1.4.0.1", "add calculate column error",
                   wrap(sql(R"sql(ALTER TABLE calculate_column ADD COLUMN error text DEFAULT '';)sql"),
                        "migrationVersion_1_4_0_1 Migrate failed"),
                   wrap(sql(R"sql(ALTER TABLE calculate_column DROP COLUMN error;)sql"),
                        "migrationVersion_1_4_0_1 Downgrade failed"));
}

}  // namespace manager::internal::migrations
