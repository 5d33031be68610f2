// 1.5.0.2: Filter copy in payload.
// Filter items get the mirrored filter under their own keys; the old value becomes default_value. A filter
// item whose id is not a number, or a mirror default_value that is not JSON, stops the migration.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_5_0_2() {
  return versioned("1.5.0.2", "Filter copy in payload", sql(R"sql(UPDATE settings_item s
   SET payload = jsonb_build_object(
         'id', f.id, 'name', f.name, 'key', f.key, 'position', f.position, 'type', f.type, 'sub_type', f.sub_type,
         'action', f.action, 'default_value', f.default_value::jsonb,
         'dataset_select', jsonb_build_object(
           'dataset_id', f.dataset_id, 'view_column_id', f.view_column_id, 'key_column_id', f.key_column_id,
           'order_by', f.order_by, 'order_direction', f.order_direction,
           'filters', convert_from(f.filters, 'UTF8')::jsonb),
         'custom_select', convert_from(f.custom_select, 'UTF8')::jsonb,
         'has_default_value', f.has_default_value)
       || (s.payload - 'value')
       || jsonb_build_object('default_value', coalesce(s.payload->'value', 'null'::jsonb), 'dont_override', false)
  FROM filter_read_only f
 WHERE s.type = 'filter' AND CASE WHEN s.type = 'filter' THEN (s.payload->'id')::bigint END = f.id;)sql"),
                   nothing());
}

}  // namespace dashboard::internal::migrations
