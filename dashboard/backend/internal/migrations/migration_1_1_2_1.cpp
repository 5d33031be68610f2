// 1.1.2.1: created sync and app_users tables.
// Seeds one mirror row per user id the schema names, dated at the epoch so the replication consumer
// takes it as stale.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_1_2_1() {
  return versioned("1.1.2.1", "created sync and app_users tables", sql(R"sql(CREATE TABLE sync (
  table_name text NOT NULL,
  synchronized boolean NOT NULL DEFAULT false
);
CREATE TABLE app_users_read_only (
  id bigserial NOT NULL,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  first_name text,
  middle_name text,
  last_name text,
  role_id bigint,
  is_deleted boolean DEFAULT false
);
CREATE INDEX app_users_role_id_index ON app_users_read_only (role_id);
INSERT INTO app_users_read_only (id, update_date)
SELECT DISTINCT u.id, to_timestamp(0) FROM (
  SELECT owner_id AS id FROM component UNION SELECT owner_id FROM owners UNION SELECT owner_id FROM project
  UNION SELECT owner_id FROM svg UNION SELECT owner_id FROM theme UNION SELECT owner_id FROM widget
  UNION SELECT user_id FROM users_rights) u
 WHERE u.id IS NOT NULL;)sql"),
                   sql(R"sql(DROP TABLE sync;
DROP INDEX IF EXISTS app_users_role_id_index;
DROP TABLE app_users_read_only;)sql"));
}

}  // namespace dashboard::internal::migrations
