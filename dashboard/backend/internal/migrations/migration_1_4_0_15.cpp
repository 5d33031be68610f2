// 1.4.0.15: delete datasets from entity settings item.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_15() {
  return versioned("1.4.0.15", "delete datasets from entity settings item",
                   sql(R"sql(DELETE FROM entity_settings_item WHERE entity_type = 'dataset';)sql"), nothing());
}

}  // namespace dashboard::internal::migrations
