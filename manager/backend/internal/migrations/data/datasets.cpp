// 1.0.4.6 (dataset to data-source reference) and 1.0.12.2 (clean-up of joined datasets).

#include "manager/backend/internal/migrations/data/exec.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations::data {

using detail::exec;
using detail::script;

// Moves the data source reference from dataset_local up to dataset, filling only datasets that
// have none, and must do so before the old column is dropped. The type is set to local first and
// joined second, so a dataset found in both tables ends as joined and one in neither stays NULL.
// The view comes last because it selects dataset_type.
Status Migrate_1_0_4_6(::migrations::Tx& tx) {
  return script(tx,
                "UPDATE dataset d SET datasource_id = l.datasource_id FROM dataset_local l"
                " WHERE d.datasource_id IS NULL AND d.local_id = l.id AND l.datasource_id IS NOT NULL;"
                "ALTER TABLE dataset_local DROP COLUMN datasource_id;"
                "ALTER TABLE dataset ADD COLUMN dataset_type text;"
                "UPDATE dataset SET dataset_type = 'local' WHERE local_id IN (SELECT id FROM dataset_local);"
                "UPDATE dataset SET dataset_type = 'joined' WHERE id IN (SELECT dataset_id FROM dataset_join);"
                "CREATE OR REPLACE VIEW view_dataset AS SELECT d.id, d.create_date, d.update_date, d.last_update_data,"
                " d.name, d.comment, d.state, d.error_message, d.datasource_id, d.column_index, d.owner_id, d.search,"
                " d.count, d.dataset_type, d.local_id, ds.name AS datasource_name, l.plugin_name AS datasource_type,"
                " trim(both ' ' from concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author"
                " FROM dataset d LEFT JOIN datasource ds ON ds.id = d.datasource_id"
                " LEFT JOIN app_users u ON u.id = d.owner_id LEFT JOIN dataset_local l ON l.id = d.local_id");
}

// The view goes first, since PostgreSQL refuses to drop a column that a view uses. The references
// are copied back to dataset_local before they are cleared on the datasets; datasets without a
// local row keep theirs.
Status Downgrade_1_0_4_6(::migrations::Tx& tx) {
  return script(tx,
                "DROP VIEW IF EXISTS view_dataset;"
                "ALTER TABLE dataset DROP COLUMN dataset_type;"
                "ALTER TABLE dataset_local ADD COLUMN datasource_id bigint CONSTRAINT fk_dataset_local_datasource"
                " REFERENCES datasource (id) ON DELETE SET NULL;"
                "UPDATE dataset_local l SET datasource_id = d.datasource_id FROM dataset d WHERE d.local_id = l.id;"
                "UPDATE dataset SET datasource_id = NULL WHERE local_id IN (SELECT id FROM dataset_local)");
}

// Two separate cases of joined datasets: with a data source both texts are cleared, whatever the
// join type.
Status Migrate_1_0_12_2(::migrations::Tx& tx) {
  KV_CHECK(exec(tx,
                "UPDATE dataset_join j SET current_collection = '', join_table_path = '' FROM dataset d"
                " WHERE d.id = j.dataset_id AND d.dataset_type = 'joined' AND d.datasource_id IS NOT NULL"));
  // Without a data source only the path is cleared, and only where join_type is NULL:
  // 'collection_1' with 'a.b' becomes 'collection_1' with ''.
  return exec(
      tx,
      "UPDATE dataset_join j SET join_table_path = '' FROM dataset d"
      " WHERE d.id = j.dataset_id AND j.join_type IS NULL AND d.dataset_type = 'joined' AND d.datasource_id IS NULL");
}

}  // namespace manager::internal::migrations::data
