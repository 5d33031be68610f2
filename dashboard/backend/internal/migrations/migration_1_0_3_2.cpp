// 1.0.3.2: add columns name_alignment, description_alignment to widget table.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_3_2() {
  // The default also fills the rows already stored, so existing widgets read an empty string
  // rather than null. Without NOT NULL, a writer can still store null explicitly, so readers have
  // to allow for both.
  return versioned("1.0.3.2", "Add columns name_alignment, description_alignment to widget table",
                   sql(R"sql(ALTER TABLE widget ADD COLUMN name_alignment text DEFAULT '';
ALTER TABLE widget ADD COLUMN description_alignment text DEFAULT '';)sql"),
                   sql(R"sql(ALTER TABLE widget DROP COLUMN name_alignment;
ALTER TABLE widget DROP COLUMN description_alignment;)sql"));
}

}  // namespace dashboard::internal::migrations
