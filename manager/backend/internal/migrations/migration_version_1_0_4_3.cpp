// 1.0.4.3: Indexes on the foreign-key columns.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_4_3() {
  // IF NOT EXISTS compares names only: an index that already has the name is kept, whatever
  // columns it covers. Index names share one space within a schema, which is why each starts with
  // its table name. The name does not always tell the columns, as
  // groups_rights_entity_type_group_id_index covers group_id alone. The downgrade drops the same
  // names, and IF EXISTS lets it pass over one that is already gone. A new index here needs its
  // DROP line there too.
  return versioned("1.0.4.3", "Added indexes for foreign key columns",
                   sql(R"sql(CREATE INDEX IF NOT EXISTS app_users_role_id_index ON app_users (role_id);
CREATE INDEX IF NOT EXISTS column_owner_id_index ON "column" (owner_id);
CREATE INDEX IF NOT EXISTS dataset_owner_id_index ON dataset (owner_id);
CREATE INDEX IF NOT EXISTS dataset_local_id_index ON dataset (local_id);
CREATE INDEX IF NOT EXISTS dataset_datasource_id_index ON dataset (datasource_id);
CREATE INDEX IF NOT EXISTS dataset_column_ref_column_id_index ON dataset_column_ref (column_id);
CREATE INDEX IF NOT EXISTS dataset_field_dataset_id_index ON dataset_field (dataset_id);
CREATE INDEX IF NOT EXISTS dataset_join_dataset_id_index ON dataset_join (dataset_id);
CREATE INDEX IF NOT EXISTS dataset_join_column_dataset_join_id_index ON dataset_join_column (dataset_join_id);
CREATE INDEX IF NOT EXISTS dataset_join_column_column_id_index ON dataset_join_column (column_id);
CREATE INDEX IF NOT EXISTS dataset_local_datasource_id_index ON dataset_local (datasource_id);
CREATE INDEX IF NOT EXISTS datasource_owner_id_index ON datasource (owner_id);
CREATE INDEX IF NOT EXISTS datasource_field_datasource_id_index ON datasource_field (datasource_id);
CREATE INDEX IF NOT EXISTS filter_owner_id_index ON filter (owner_id);
CREATE INDEX IF NOT EXISTS filter_dataset_id_index ON filter (dataset_id);
CREATE INDEX IF NOT EXISTS filter_view_column_id_index ON filter (view_column_id);
CREATE INDEX IF NOT EXISTS filter_key_column_id_index ON filter (key_column_id);
CREATE INDEX IF NOT EXISTS group_owner_id_index ON "group" (owner_id);
CREATE INDEX IF NOT EXISTS group_users_users_id_index ON group_users (users_id);
CREATE INDEX IF NOT EXISTS groups_rights_entity_type_group_id_index ON groups_rights (group_id);
CREATE INDEX IF NOT EXISTS logging_owner_id_index ON logging (owner_id);
CREATE INDEX IF NOT EXISTS owners_entity_type_owner_id_index ON owners (owner_id);
CREATE INDEX IF NOT EXISTS role_module_access_role_id_index ON role_module_access (role_id);
CREATE INDEX IF NOT EXISTS role_module_right_module_id_index ON role_module_right (module_id);
CREATE INDEX IF NOT EXISTS schedule_owner_id_index ON schedule (owner_id);
CREATE INDEX IF NOT EXISTS shared_owner_id_index ON shared (owner_id);
CREATE INDEX IF NOT EXISTS shared_datasets_dataset_id_index ON shared_datasets (dataset_id);
CREATE INDEX IF NOT EXISTS users_rights_user_id_index ON users_rights (user_id);)sql"),
                   sql(R"sql(DROP INDEX IF EXISTS app_users_role_id_index;
DROP INDEX IF EXISTS column_owner_id_index;
DROP INDEX IF EXISTS dataset_owner_id_index;
DROP INDEX IF EXISTS dataset_local_id_index;
DROP INDEX IF EXISTS dataset_datasource_id_index;
DROP INDEX IF EXISTS dataset_column_ref_column_id_index;
DROP INDEX IF EXISTS dataset_field_dataset_id_index;
DROP INDEX IF EXISTS dataset_join_dataset_id_index;
DROP INDEX IF EXISTS dataset_join_column_dataset_join_id_index;
DROP INDEX IF EXISTS dataset_join_column_column_id_index;
DROP INDEX IF EXISTS dataset_local_datasource_id_index;
DROP INDEX IF EXISTS datasource_owner_id_index;
DROP INDEX IF EXISTS datasource_field_datasource_id_index;
DROP INDEX IF EXISTS filter_owner_id_index;
DROP INDEX IF EXISTS filter_dataset_id_index;
DROP INDEX IF EXISTS filter_view_column_id_index;
DROP INDEX IF EXISTS filter_key_column_id_index;
DROP INDEX IF EXISTS group_owner_id_index;
DROP INDEX IF EXISTS group_users_users_id_index;
DROP INDEX IF EXISTS groups_rights_entity_type_group_id_index;
DROP INDEX IF EXISTS logging_owner_id_index;
DROP INDEX IF EXISTS owners_entity_type_owner_id_index;
DROP INDEX IF EXISTS role_module_access_role_id_index;
DROP INDEX IF EXISTS role_module_right_module_id_index;
DROP INDEX IF EXISTS schedule_owner_id_index;
DROP INDEX IF EXISTS shared_owner_id_index;
DROP INDEX IF EXISTS shared_datasets_dataset_id_index;
DROP INDEX IF EXISTS users_rights_user_id_index;)sql"));
}

}  // namespace manager::internal::migrations
