// 1.1.3.3: created column_read_only table and convert widget.data_options type to jsonb.
// widget.data_options keeps its bytea type despite the description.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_1_3_3() {
  return versioned("1.1.3.3", "created column_read_only table and convert widget.data_options type to jsonb",
                   sql(R"sql(CREATE TABLE column_read_only (
  id bigserial NOT NULL,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  base_type bigint
);
DROP INDEX IF EXISTS app_users_role_id_index;
ALTER TABLE app_users_read_only DROP COLUMN first_name, DROP COLUMN middle_name, DROP COLUMN last_name,
  DROP COLUMN role_id;)sql"),
                   sql(R"sql(DROP TABLE column_read_only;
ALTER TABLE app_users_read_only ADD COLUMN first_name text, ADD COLUMN middle_name text, ADD COLUMN last_name text,
  ADD COLUMN role_id bigint;
CREATE INDEX app_users_role_id_index ON app_users_read_only (role_id);)sql"));
}

}  // namespace dashboard::internal::migrations
