// 1.7.0.2: fix filter has_default_value. if default_value != null, has_default_value = true.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_7_0_2() {
  // Three kinds of default count as none: a missing key, a JSON null and the string "null". So
  // false with default 1 becomes true, while false with "null" stays false. An item without
  // has_default_value is not given one.
  return versioned("1.7.0.2", "fix filter has_default_value. if default_value != null, has_default_value = true",
                   sql(R"sql(UPDATE settings_item SET payload = jsonb_set(payload, '{has_default_value}', 'true')
 WHERE payload->'has_default_value' = 'false'::jsonb AND payload->'default_value' IS NOT NULL
   AND payload->'default_value' <> 'null'::jsonb AND payload->'default_value' <> '"null"'::jsonb;)sql"),
                   nothing());
}

}  // namespace dashboard::internal::migrations
