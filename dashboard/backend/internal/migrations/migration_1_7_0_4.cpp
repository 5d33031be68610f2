// 1.7.0.4: fix filter has_default_value. if default_value is null, has_default_value = false.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_7_0_4() {
  // A missing default_value and a JSON null both clear the flag; the string "null" does not match
  // here. The type is not tested, so a table item that carries the flag without a default is
  // changed as well.
  return versioned("1.7.0.4", "fix filter has_default_value. if default_value is null, has_default_value = false",
                   sql(R"sql(UPDATE settings_item SET payload = jsonb_set(payload, '{has_default_value}', 'false')
 WHERE payload->'has_default_value' = 'true'::jsonb
   AND (payload->'default_value' IS NULL OR payload->'default_value' = 'null'::jsonb);)sql"),
                   nothing());
}

}  // namespace dashboard::internal::migrations
