// 1.4.0.1: set is_layer = true.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_1() {
  // IS NULL matches a missing is_hidden key, not a JSON null, so an item storing null there is
  // left alone. The object test keeps jsonb_set from failing on other payloads.
  return versioned("1.4.0.1", "set is_layer = true",
                   sql(R"sql(UPDATE settings_item SET payload = jsonb_set(payload, '{is_layer}', 'true')
 WHERE type = 'filter' AND jsonb_typeof(payload) = 'object'
   AND (payload->'is_hidden' IS NULL OR payload->'is_hidden' = 'false'::jsonb);)sql"),
                   nothing());
}

}  // namespace dashboard::internal::migrations
