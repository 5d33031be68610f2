// 1.1.0.2: create table settings_binding and create bindings from payload.
// Every element of a payload's bindings list that names an item of the same layer becomes a row; a
// column or dataset that is not an integer stops the migration.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_1_0_2() {
  return versioned("1.1.0.2", "create table settings_binding and create bindings from payload",
                   sql(R"sql(CREATE TABLE settings_binding (
  id bigserial NOT NULL CONSTRAINT settings_binding_pkey PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  settings_item_id bigint CONSTRAINT fk_settings_binding_settings_item REFERENCES settings_item (id) ON DELETE CASCADE,
  bind_settings_item_id bigint
    CONSTRAINT fk_settings_binding_bind_settings_item REFERENCES settings_item (id) ON DELETE CASCADE,
  column_id bigint,
  dataset_id bigint
);
INSERT INTO settings_binding (create_date, update_date, settings_item_id, bind_settings_item_id, column_id, dataset_id)
SELECT now(), now(), s.id, t.id, (e.value->'column')::bigint, (e.value->'dataset')::bigint
  FROM settings_item s
  CROSS JOIN LATERAL jsonb_array_elements(
    CASE WHEN jsonb_typeof(s.payload->'bindings') = 'array' THEN s.payload->'bindings' ELSE '[]'::jsonb END) e
  JOIN settings_item t ON t.layer_id = s.layer_id AND t.uid = e.value->>'uid';)sql"),
                   sql(R"sql(DROP TABLE settings_binding;)sql"));
}

}  // namespace dashboard::internal::migrations
