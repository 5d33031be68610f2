// 1.4.0.4: Delete column fk from filter_read_only.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_4() {
  // From here view_column_id and key_column_id may name columns missing from column_read_only, and
  // deleting a column there no longer sets them to null.
  return versioned("1.4.0.4", "Delete column fk from filter_read_only",
                   sql(R"sql(ALTER TABLE filter_read_only DROP CONSTRAINT IF EXISTS fk_filter_view_column,
  DROP CONSTRAINT IF EXISTS fk_filter_key_column;)sql"),
                   nothing());
}

}  // namespace dashboard::internal::migrations
