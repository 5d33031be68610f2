// 1.0.7.0: fix empty components.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_7_0() {
  // A row goes only if every column besides id is null; one with just a name stays. Widgets
  // pointing to a deleted row get a null component_id. The deleted rows can't be rebuilt, so the
  // undo does nothing.
  return versioned(
      "1.0.7.0", "Fix empty components",
      sql(R"sql(DELETE FROM component WHERE create_date IS NULL AND update_date IS NULL AND name IS NULL AND path IS NULL
  AND zip_path IS NULL AND config IS NULL AND owner_id IS NULL AND search IS NULL
  AND is_system_component IS NULL AND system_component_key IS NULL;)sql"),
      nothing());
}

}  // namespace dashboard::internal::migrations
