// 1.0.12.1: Add svg_id in to settings_item.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_12_1() {
  // Needs the svg table from 1.0.7.1. Existing items get a null svg_id, and deleting an svg
  // deletes the settings items that point to it; the index keeps that lookup from scanning the
  // table.
  return versioned(
      "1.0.12.1", "Add svg_id in to settings_item",
      sql(R"sql(ALTER TABLE settings_item ADD COLUMN svg_id bigint CONSTRAINT fk_settings_item_svg REFERENCES svg (id) ON DELETE CASCADE;
CREATE INDEX settings_item_svg_id_index ON settings_item USING btree (svg_id);)sql"),
      sql(R"sql(DROP INDEX IF EXISTS settings_item_svg_id_index;
ALTER TABLE settings_item DROP COLUMN svg_id;)sql"));
}

}  // namespace dashboard::internal::migrations
