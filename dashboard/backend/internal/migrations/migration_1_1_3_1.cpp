// 1.1.3.1: drop search column.
// The downgrade gives the column back filled from name and description, as the service wrote it.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_1_3_1() {
  return versioned("1.1.3.1", "drop search column", sql(R"sql(ALTER TABLE widget DROP COLUMN search;)sql"),
                   sql(R"sql(ALTER TABLE widget ADD COLUMN search text;
UPDATE widget SET search = coalesce(name, '') || ' ' || coalesce(description, '');)sql"));
}

}  // namespace dashboard::internal::migrations
