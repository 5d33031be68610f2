// 1.0.8.4: Add bindings table.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_8_4() {
  // Deleting a layer removes its bindings and, through them, their dependencies. A dependency
  // names its settings item by uid text without a foreign key, so deleting that item leaves the
  // dependency row in place. The undo drops the dependency table first because it refers to the
  // other.
  return versioned("1.0.8.4", "Add bindings table", sql(R"sql(CREATE TABLE settings_display_binding (
  id bigserial PRIMARY KEY,
  layer_id bigint CONSTRAINT fk_settings_binding_layer REFERENCES layer (id) ON DELETE CASCADE,
  binding_from text,
  payload bytea
);
CREATE TABLE settings_display_binding_dependency (
  id bigserial PRIMARY KEY,
  settings_display_binding_id bigint
    CONSTRAINT fk_settings_display_binding_dependency_settings_display_binding
    REFERENCES settings_display_binding (id) ON DELETE CASCADE,
  settings_item_uid text
);)sql"),
                   sql(R"sql(DROP TABLE settings_display_binding_dependency;
DROP TABLE settings_display_binding;)sql"));
}

}  // namespace dashboard::internal::migrations
