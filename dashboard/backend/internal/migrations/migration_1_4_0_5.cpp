// 1.4.0.5: Create entity_settings_item table.
// A filter item without a numeric id, or a table item without a numeric dataset_id, stops the migration.
// The downgrade also drops dataset_read_only, so that the migration can run again.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_5() {
  return versioned("1.4.0.5", "Create entity_settings_item table", sql(R"sql(CREATE TABLE entity_settings_item (
  entity_type text NOT NULL,
  entity_id bigint NOT NULL,
  settings_item_id bigint NOT NULL
    CONSTRAINT fk_filter_settings_item_settings_item REFERENCES settings_item (id) ON DELETE CASCADE,
  PRIMARY KEY (entity_type, entity_id, settings_item_id)
);
INSERT INTO entity_settings_item (entity_type, entity_id, settings_item_id)
SELECT 'filter', (payload->'id')::bigint, id FROM settings_item WHERE type = 'filter';
INSERT INTO entity_settings_item (entity_type, entity_id, settings_item_id)
SELECT 'dataset', (payload->'dataOption'->'dataset_id')::bigint, id FROM settings_item WHERE type = 'table';
CREATE TABLE dataset_read_only (
  id bigserial PRIMARY KEY,
  update_date timestamp with time zone
);)sql"),
                   sql(R"sql(DROP TABLE entity_settings_item;
DROP TABLE dataset_read_only;)sql"));
}

}  // namespace dashboard::internal::migrations
