// 1.0.11.2: Join columns go with their column.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// Without an action on the key, PostgreSQL refuses to delete a column that a join still uses. With
// the cascade the dataset_join_column row goes too.
Migration migrationVersion_1_0_11_2() {
  // The constraint is dropped first because the new one takes the same name.
  return versioned("1.0.11.2", "Update foreign key for dataset join column with delete cascade.",
                   sql(R"sql(ALTER TABLE dataset_join_column DROP CONSTRAINT fk_dataset_join_column_column;
ALTER TABLE dataset_join_column ADD CONSTRAINT fk_dataset_join_column_column FOREIGN KEY (column_id) REFERENCES "column" (id) ON DELETE CASCADE;)sql"),
                   sql(R"sql(ALTER TABLE dataset_join_column DROP CONSTRAINT fk_dataset_join_column_column;
ALTER TABLE dataset_join_column ADD CONSTRAINT fk_dataset_join_column_column FOREIGN KEY (column_id) REFERENCES "column" (id);)sql"));
}

}  // namespace manager::internal::migrations
