// 1.0.4.1: add indexes for foreign key columns.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_4_1() {
  // PostgreSQL indexes the referenced primary key but not the referencing column. Without these
  // indexes, deleting a project, layer, widget or component would scan the whole referencing table
  // to find the rows to cascade to or set to null.
  return versioned("1.0.4.1", "Add indexes for foreign key columns",
                   sql(R"sql(CREATE INDEX IF NOT EXISTS layer_project_id_index ON layer (project_id);
CREATE INDEX IF NOT EXISTS settings_item_layer_id_index ON settings_item (layer_id);
CREATE INDEX IF NOT EXISTS settings_item_widget_id_index ON settings_item (widget_id);
CREATE INDEX IF NOT EXISTS widget_component_id_index ON widget (component_id);)sql"),
                   sql(R"sql(DROP INDEX IF EXISTS layer_project_id_index;
DROP INDEX IF EXISTS settings_item_layer_id_index;
DROP INDEX IF EXISTS settings_item_widget_id_index;
DROP INDEX IF EXISTS widget_component_id_index;)sql"));
}

}  // namespace dashboard::internal::migrations
