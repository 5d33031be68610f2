// 1.0.0.0, the baseline: the first form of every table, each created only when missing.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// Builds the migration record that creates the starting schema, with one SQL script as its forward
// action. The function touches no database itself: it fills in the record and returns it, and the
// script runs when the stored action is called. Within the script, tables come in dependency
// order, so a table named in a foreign key already exists when the referring one is created.
// Users, roles and groups support the ownership and rights tables, while data sources, datasets
// and columns support filters, joins and shares.
Migration initialMigration() {
  Migration m;
  m.version = "1.0.0.0";
  // IF NOT EXISTS compares names only. A table that is already present keeps its columns and
  // constraints even if they differ from the script, so editing a definition below does not change
  // a database that has the table; such a change needs an ALTER in a later step. The index
  // statements have the same guard but do read the table: if an existing one lacks the indexed
  // column and the index is missing too, the statement fails.
  m.kind = ::migrations::Kind::Baseline;
  m.description = "initial migration";
  // Keep referenced tables above those that refer to them. role and app_users would point at each
  // other, so role.owner_id is a plain number without a foreign key, and only app_users.role_id is
  // enforced. The quotes around names such as "column", "group" and "order" are required, as these
  // are reserved words in PostgreSQL. The raw literal passes them through without escapes, but
  // everything up to its closing delimiter is SQL, so a C++ comment placed inside would be sent to
  // the database as part of the script.
  m.migrate = wrap(sql(R"sql(
CREATE TABLE IF NOT EXISTS role (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, name text,
  description text, role_preset text, owner_id bigint, search text);
CREATE TABLE IF NOT EXISTS app_users (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, username text,
  first_name text, middle_name text, last_name text, email text, comment text, image_path text,
  role_id bigint CONSTRAINT fk_role_owner REFERENCES role (id) ON DELETE SET NULL, token text, password_hash text,
  super_user boolean, search text);
CREATE TABLE IF NOT EXISTS "column" (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, name text,
  owner_id bigint CONSTRAINT fk_column_owner REFERENCES app_users (id) ON DELETE SET NULL, field_type text,
  base_type bigint, path text, source_path text, has_index smallint, "order" bigint);
CREATE TABLE IF NOT EXISTS column_format (id bigserial PRIMARY KEY, prefix text, suffix text, separator text,
  "precision" bigint, split boolean, type text);
CREATE TABLE IF NOT EXISTS datasource (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, name text,
  comment text, plugin_name text, owner_id bigint CONSTRAINT fk_datasource_owner REFERENCES app_users (id) ON DELETE SET NULL);
CREATE TABLE IF NOT EXISTS dataset_local (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone,
  schedule_time bigint, cron_string text, queue_uid text,
  datasource_id bigint CONSTRAINT fk_dataset_local_datasource REFERENCES datasource (id) ON DELETE SET NULL,
  progress_total bigint, progress_current bigint, progress_type smallint, plugin_name text, collection_name text,
  pending_collection_name text);
CREATE TABLE IF NOT EXISTS dataset (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone,
  last_update_data timestamp with time zone, name text, comment text, state bigint, error_message text,
  local_id bigint CONSTRAINT fk_dataset_local REFERENCES dataset_local (id) ON DELETE SET NULL,
  datasource_id bigint CONSTRAINT fk_dataset_datasource REFERENCES datasource (id) ON DELETE SET NULL,
  column_index bigint, owner_id bigint CONSTRAINT fk_dataset_owner REFERENCES app_users (id) ON DELETE SET NULL,
  search text, "count" bigint);
CREATE TABLE IF NOT EXISTS dataset_column_ref (
  dataset_id bigint NOT NULL CONSTRAINT fk_dataset_column_ref_dataset REFERENCES dataset (id) ON DELETE CASCADE,
  column_id bigint NOT NULL CONSTRAINT fk_dataset_column_ref_column REFERENCES "column" (id) ON DELETE CASCADE,
  PRIMARY KEY (dataset_id, column_id));
CREATE TABLE IF NOT EXISTS dataset_field (id bigserial PRIMARY KEY,
  dataset_id bigint CONSTRAINT fk_dataset_fields REFERENCES dataset (id) ON DELETE CASCADE, name text, value text);
CREATE TABLE IF NOT EXISTS dataset_join (id bigserial PRIMARY KEY,
  dataset_id bigint CONSTRAINT fk_dataset_join REFERENCES dataset (id) ON DELETE CASCADE, name text, scheme text,
  join_type text, join_table text, join_column text, foreign_key text, current_collection text, join_table_path text,
  join_column_path text, foreign_key_path text);
CREATE TABLE IF NOT EXISTS dataset_join_column (id bigserial PRIMARY KEY,
  dataset_join_id bigint CONSTRAINT fk_dataset_join_join_columns REFERENCES dataset_join (id) ON DELETE CASCADE,
  column_id bigint CONSTRAINT fk_dataset_join_column_column REFERENCES "column" (id), name text, type text);
CREATE TABLE IF NOT EXISTS datasource_field (id bigserial PRIMARY KEY,
  datasource_id bigint CONSTRAINT fk_datasource_fields REFERENCES datasource (id) ON DELETE CASCADE, name text,
  value text);
CREATE TABLE IF NOT EXISTS filter (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone,
  owner_id bigint CONSTRAINT fk_filter_owner REFERENCES app_users (id) ON DELETE SET NULL, name text, key text,
  "position" text, type text, sub_type text, action text, default_value bytea,
  dataset_id bigint CONSTRAINT fk_filter_dataset REFERENCES dataset (id) ON DELETE SET NULL,
  view_column_id bigint CONSTRAINT fk_filter_view_column REFERENCES "column" (id) ON DELETE SET NULL,
  key_column_id bigint CONSTRAINT fk_filter_key_column REFERENCES "column" (id) ON DELETE SET NULL,
  order_by text, order_direction text, filters bytea, custom_select bytea);
CREATE TABLE IF NOT EXISTS "group" (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, name text,
  comment text, owner_id bigint CONSTRAINT fk_group_owner REFERENCES app_users (id) ON DELETE SET NULL, search text);
CREATE TABLE IF NOT EXISTS group_users (
  group_id bigint NOT NULL CONSTRAINT fk_group_users_group REFERENCES "group" (id),
  users_id bigint NOT NULL CONSTRAINT fk_group_users_users REFERENCES app_users (id),
  PRIMARY KEY (group_id, users_id));
CREATE TABLE IF NOT EXISTS groups_rights (entity_type text NOT NULL, entity_id bigint NOT NULL,
  group_id bigint NOT NULL CONSTRAINT fk_groups_rights_group REFERENCES "group" (id) ON DELETE CASCADE,
  access_right bigint, PRIMARY KEY (entity_type, entity_id, group_id));
CREATE INDEX IF NOT EXISTS idx_groups_rights_access_right ON groups_rights (access_right);
CREATE TABLE IF NOT EXISTS logging (id bigserial PRIMARY KEY, create_date timestamp with time zone, module_id bigint, action bigint,
  remote text, payload text, owner_id bigint CONSTRAINT fk_logging_owner REFERENCES app_users (id) ON DELETE SET NULL);
CREATE TABLE IF NOT EXISTS module (id bigserial PRIMARY KEY, create_date timestamp with time zone, version text, api_version bigint,
  log_file_request_path text, front_url text, back_url text, name text, key bigint, status boolean, message text,
  role_model bytea);
CREATE TABLE IF NOT EXISTS owners (entity_type text NOT NULL, entity_id bigint NOT NULL,
  owner_id bigint NOT NULL CONSTRAINT fk_owners_owner REFERENCES app_users (id) ON DELETE CASCADE,
  PRIMARY KEY (entity_type, entity_id, owner_id));
CREATE TABLE IF NOT EXISTS plugin (id bigserial PRIMARY KEY, create_date timestamp with time zone, version text, path text, types text,
  names text, status boolean);
CREATE TABLE IF NOT EXISTS role_module (
  role_id bigint NOT NULL CONSTRAINT fk_role_rights REFERENCES role (id) ON DELETE CASCADE,
  module_id bigint NOT NULL CONSTRAINT fk_role_module_module REFERENCES module (id) ON DELETE CASCADE,
  right_code bigint NOT NULL, module_access boolean,
  CONSTRAINT role_module_pkey PRIMARY KEY (role_id, module_id, right_code));
CREATE TABLE IF NOT EXISTS schedule (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, name text,
  "trigger" text, year bigint, month bigint, weekday bigint, day bigint, hour bigint, minutes bigint, seconds bigint,
  from_time timestamp with time zone, to_time timestamp with time zone, handler text, payload text, error text,
  owner_id bigint CONSTRAINT fk_schedule_owner REFERENCES app_users (id) ON DELETE SET NULL, repeat boolean,
  last_fire_time timestamp with time zone, next_fire_time timestamp with time zone);
CREATE INDEX IF NOT EXISTS idx_schedule_minutes ON schedule (minutes);
CREATE INDEX IF NOT EXISTS idx_schedule_hour ON schedule (hour);
CREATE INDEX IF NOT EXISTS idx_schedule_day ON schedule (day);
CREATE INDEX IF NOT EXISTS idx_schedule_weekday ON schedule (weekday);
CREATE INDEX IF NOT EXISTS idx_schedule_month ON schedule (month);
CREATE INDEX IF NOT EXISTS idx_schedule_year ON schedule (year);
CREATE INDEX IF NOT EXISTS idx_schedule_seconds ON schedule (seconds);
CREATE TABLE IF NOT EXISTS service (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, protocol text,
  network text, address text, version text, name text, type text, status boolean);
CREATE TABLE IF NOT EXISTS shared (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone,
  owner_id bigint CONSTRAINT fk_shared_owner REFERENCES app_users (id), module_id bigint, space bigint,
  source_id bigint, hash text UNIQUE, type text, password_hash text, time_limit_type text, time_limit_number bigint,
  shared_until timestamp with time zone, user_access_info bytea);
CREATE TABLE IF NOT EXISTS shared_datasets (
  shared_id bigint NOT NULL CONSTRAINT fk_shared_datasets_shared REFERENCES shared (id) ON DELETE CASCADE,
  dataset_id bigint NOT NULL CONSTRAINT fk_shared_datasets_dataset REFERENCES dataset (id) ON DELETE CASCADE,
  PRIMARY KEY (shared_id, dataset_id));
CREATE TABLE IF NOT EXISTS storage (id bigserial PRIMARY KEY, create_date timestamp with time zone, path text, types text, names text,
  status bigint);
CREATE TABLE IF NOT EXISTS users_rights (entity_type text NOT NULL, entity_id bigint NOT NULL,
  user_id bigint NOT NULL CONSTRAINT fk_users_rights_user REFERENCES app_users (id) ON DELETE CASCADE,
  access_right bigint, PRIMARY KEY (entity_type, entity_id, user_id));
CREATE INDEX IF NOT EXISTS idx_users_rights_access_right ON users_rights (access_right);
)sql"),
                   "initial_migration Migration Migrate Exec failed");
  // Deletes behave differently by table once the script has run. Removing a dataset cascades to
  // its fields and joins, and through the joins to their join columns, but its filters stay with a
  // null dataset_id, and its dataset_local and "column" rows remain. Removing a user or group
  // still listed in group_users is refused, as that key has no ON DELETE rule. The owners,
  // users_rights and groups_rights tables identify their target by entity_type and entity_id
  // without a foreign key, so code that deletes an entity must clear those rows itself.
  return m;
}

}  // namespace manager::internal::migrations
