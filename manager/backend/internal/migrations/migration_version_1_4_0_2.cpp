// 1.4.0.2: Whether a filter has a default value.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_4_0_2() {
  return versioned("1.4.0.2", "Add has_default_value column to filter table",
                   wrap(sql(R"sql(ALTER TABLE filter ADD COLUMN has_default_value boolean;
UPDATE filter SET has_default_value = (default_value IS NOT NULL);)sql"),
                        "migrationVersion_1_4_0_2 migration Migrate failed"),
                   wrap(sql(R"sql(ALTER TABLE filter DROP COLUMN has_default_value;)sql"),
                        "migrationVersion_1_4_0_2 migration Downgrade failed"));
}

}  // namespace manager::internal::migrations
