// 1.3.0.2: created tables widget_column and settings_item_column.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_3_0_2() {
  // Rows go with their widget or settings item, but dataset_id and column_id have no foreign key,
  // so they may name ids that no table holds. UNIQUE treats nulls as different, so a row with a
  // null in one of its three columns can repeat.
  return versioned("1.3.0.2", "created tables widget_column and settings_item_column",
                   sql(R"sql(CREATE TABLE widget_column (
  widget_id bigint REFERENCES widget (id) ON DELETE CASCADE,
  dataset_id bigint,
  column_id bigint,
  UNIQUE (widget_id, dataset_id, column_id)
);
CREATE TABLE settings_item_column (
  settings_item_id bigint REFERENCES settings_item (id) ON DELETE CASCADE,
  dataset_id bigint,
  column_id bigint,
  UNIQUE (settings_item_id, dataset_id, column_id)
);)sql"),
                   sql(R"sql(DROP TABLE widget_column;
DROP TABLE settings_item_column;)sql"));
}

}  // namespace dashboard::internal::migrations
