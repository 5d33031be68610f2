// 1.4.0.2: Add names to tables without name.
// Unnamed table items get their layer's name, the kind and their rank by creation among all such items.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_2() {
  // The two statements number separately, and across all layers: the oldest aggregate item in one
  // layer gets 1, the next in another layer gets 2. Equal dates are ordered by id. Items that
  // already have a name are neither renamed nor counted. coalesce matters for items without a
  // layer: they become '/FlatTable2', whereas a null name would make jsonb_set return null and
  // wipe the whole payload.
  return versioned(
      "1.4.0.2", "Add names to tables without name",
      sql(R"sql(UPDATE settings_item s SET payload = jsonb_set(s.payload, '{name}', to_jsonb(n.layer_name || '/AggregateTable' || n.rn))
  FROM (SELECT si.id, coalesce(l.name, '') AS layer_name,
               row_number() OVER (ORDER BY si.create_date, si.id) AS rn
          FROM settings_item si LEFT JOIN layer l ON l.id = si.layer_id
         WHERE si.type = 'table' AND jsonb_typeof(si.payload) = 'object' AND NOT si.payload ? 'name'
           AND si.payload->'dataOption'->>'method' = 'aggregate') n
 WHERE s.id = n.id;
UPDATE settings_item s SET payload = jsonb_set(s.payload, '{name}', to_jsonb(n.layer_name || '/FlatTable' || n.rn))
  FROM (SELECT si.id, coalesce(l.name, '') AS layer_name,
               row_number() OVER (ORDER BY si.create_date, si.id) AS rn
          FROM settings_item si LEFT JOIN layer l ON l.id = si.layer_id
         WHERE si.type = 'table' AND jsonb_typeof(si.payload) = 'object' AND NOT si.payload ? 'name'
           AND si.payload->'dataOption'->>'method' = 'table') n
 WHERE s.id = n.id;)sql"),
      nothing());
}

}  // namespace dashboard::internal::migrations
