// 1.0.8.3: Reset system components to prepare for new installation and update mechanism.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_8_3() {
  // Former system keys are not copied: every existing component ends up with is_default_component
  // false and a null reference. The reference table must exist before component can point to it;
  // renaming a key there updates the components, and deleting one sets their reference to null.
  // The undo copies the references before dropping their column, so a component with 'map' gets
  // system_component_key 'map' and is_system_component true. Two components sharing a reference
  // would break the UNIQUE key and fail the undo.
  return versioned("1.0.8.3", "Reset system components to prepare for new installation and update mechanism",
                   sql(R"sql(ALTER TABLE component DROP COLUMN is_system_component;
ALTER TABLE component ADD COLUMN is_default_component boolean NOT NULL DEFAULT false;
CREATE TABLE default_components_ref (
  default_component_key text PRIMARY KEY,
  create_date timestamp with time zone
);
ALTER TABLE component DROP COLUMN system_component_key;
ALTER TABLE component ADD COLUMN default_component_ref text
  REFERENCES default_components_ref (default_component_key) ON DELETE SET NULL ON UPDATE CASCADE;
CREATE INDEX component_default_components_ref_index ON component (default_component_ref);)sql"),
                   sql(R"sql(ALTER TABLE component ADD COLUMN system_component_key text UNIQUE;
ALTER TABLE component ADD COLUMN is_system_component boolean;
UPDATE component SET system_component_key = default_component_ref, is_system_component = true
  WHERE default_component_ref IN (SELECT default_component_key FROM default_components_ref);
ALTER TABLE component DROP COLUMN is_default_component;
ALTER TABLE component DROP COLUMN default_component_ref;
DROP TABLE default_components_ref;)sql"));
}

}  // namespace dashboard::internal::migrations
