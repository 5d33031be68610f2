// 1.4.0.3: Create filter sync table.
// The downgrade also takes the primary key off column_read_only, so that the migration can run again.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_3() {
  return versioned("1.4.0.3", "Create filter sync table", sql(R"sql(ALTER TABLE column_read_only ADD PRIMARY KEY (id);
CREATE TABLE filter_read_only (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  name text,
  key text,
  position text,
  type text,
  sub_type text,
  action text,
  default_value bytea,
  dataset_id bigint,
  view_column_id bigint CONSTRAINT fk_filter_view_column REFERENCES column_read_only (id) ON DELETE SET NULL,
  key_column_id bigint CONSTRAINT fk_filter_key_column REFERENCES column_read_only (id) ON DELETE SET NULL,
  order_by bigint,
  order_direction text,
  filters bytea,
  custom_select bytea
);)sql"),
                   sql(R"sql(DROP TABLE filter_read_only;
ALTER TABLE column_read_only DROP CONSTRAINT column_read_only_pkey;)sql"));
}

}  // namespace dashboard::internal::migrations
