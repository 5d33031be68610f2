// 1.0.8.1: add layer type.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_8_1() {
  // Layers already stored also get 'default' as their type, since adding a column with a default
  // fills the existing rows.
  return versioned("1.0.8.1", "Add layer type",
                   sql(R"sql(ALTER TABLE layer ADD COLUMN layer_type text DEFAULT 'default';)sql"),
                   sql(R"sql(ALTER TABLE layer DROP COLUMN layer_type;)sql"));
}

}  // namespace dashboard::internal::migrations
