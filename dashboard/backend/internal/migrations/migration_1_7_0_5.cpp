// 1.7.0.5: Fix filter custom_select with empty array on layer.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_7_0_5() {
  return versioned("1.7.0.5", "Fix filter custom_select with empty array on layer",
                   sql(R"sql(UPDATE settings_item SET payload = jsonb_set(payload, '{custom_select}', 'null')
 WHERE payload->'custom_select' = '[]'::jsonb;)sql"),
                   nothing());
}

}  // namespace dashboard::internal::migrations
