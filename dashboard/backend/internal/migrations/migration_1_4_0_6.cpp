// 1.4.0.6: Resync filters.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_6() {
  // Only the mirror's rows go; filter items in settings_item and their entity_settings_item links
  // stay.
  return versioned("1.4.0.6", "Resync filters", sql(R"sql(DELETE FROM filter_read_only;)sql"), nothing());
}

}  // namespace dashboard::internal::migrations
