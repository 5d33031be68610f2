// 1.1.0.1: the schedule attributes split from the dataset link.

#include "manager/backend/internal/migrations/data/exec.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations::data {

using detail::exec;
using detail::script;

// Turns one table of dataset schedules into three and back again. Going forward, the old table
// becomes the store of trigger attributes, a new table under the old name holds per-dataset
// settings, a link table ties datasets to schedules, and a view joins links and attributes into
// one row per link. Going back, the links decide which schedule each dataset keeps, and the rest
// are deleted, so a round trip can lose rows. Both directions depend on statement order, because
// the old table name is reused and columns are copied before they are dropped.
Status Migrate_1_1_0_1(::migrations::Tx& tx) {
  // The rename comes first because the CREATE TABLE reuses the old name. Both INSERTs read
  // dataset_id, so they must run before it is dropped. Settings rows get fresh ids while links
  // keep the schedule ids: schedules 4 (dataset 10) and 9 (dataset 11) give settings 1 and 2 but
  // links (10, 4) and (11, 9). A schedule with a null dataset still gets a settings row, yet has
  // no link and so is absent from the view.
  return script(
      tx,
      "ALTER TABLE dataset_update_schedule ADD COLUMN enabled boolean DEFAULT true,"
      " ADD COLUMN cron_trigger_step int DEFAULT 1, ADD COLUMN from_time timestamp with time zone,"
      " ADD COLUMN until_time timestamp without time zone, ADD COLUMN state text,"
      " ADD COLUMN number_of_executions bigint DEFAULT 0, ADD COLUMN misfire_grace_time bigint;"
      "ALTER TABLE dataset_update_schedule RENAME TO scheduled_job_attributes;"
      // The sequence and key keep their names through a rename: give them the renamed table's, so the
      // new table gets the usual ones.
      "ALTER SEQUENCE dataset_update_schedule_id_seq RENAME TO scheduled_job_attributes_id_seq;"
      "ALTER INDEX dataset_update_schedule_pkey RENAME TO scheduled_job_attributes_pkey;"
      "CREATE TABLE dataset_update_schedule (id bigserial PRIMARY KEY, create_date timestamp with time zone,"
      " update_date timestamp with time zone,"
      " dataset_id bigint CONSTRAINT fk_dataset_update_schedule_dataset REFERENCES dataset (id),"
      " enabled boolean, start_from timestamp with time zone, timezone_offset_minutes int);"
      "INSERT INTO dataset_update_schedule (create_date, update_date, dataset_id, enabled, start_from,"
      " timezone_offset_minutes) SELECT create_date, update_date, dataset_id, true, NULL,"
      " saved_timezone_offset_minutes FROM scheduled_job_attributes ORDER BY id;"
      "CREATE TABLE dataset_update_schedule_schedules ("
      " dataset_id bigint NOT NULL CONSTRAINT fk_dataset_update_schedule_schedules_dataset"
      " REFERENCES dataset (id) ON DELETE CASCADE,"
      " schedule_id bigint NOT NULL CONSTRAINT fk_dataset_update_schedule_schedules_schedule"
      " REFERENCES scheduled_job_attributes (id) ON DELETE CASCADE,"
      " CONSTRAINT pk_dataset_update_schedule_schedules PRIMARY KEY (dataset_id, schedule_id));"
      // A schedule without a dataset has nothing to link.
      "INSERT INTO dataset_update_schedule_schedules (dataset_id, schedule_id)"
      " SELECT dataset_id, id FROM scheduled_job_attributes WHERE dataset_id IS NOT NULL;"
      // Their unique constraint and foreign key go with the columns.
      "ALTER TABLE scheduled_job_attributes DROP COLUMN job_id, DROP COLUMN dataset_id,"
      " DROP COLUMN scheduled_update_category;"
      "CREATE VIEW view_dataset_update_schedule AS SELECT s.id, s.create_date, s.update_date, s.scheduler_trigger,"
      " s.cron_trigger_cron_expression_with_tz_offset, s.time_trigger_timestamp_utc, s.interval_trigger_ns,"
      " s.last_error, s.next_fire_time_utc, s.last_fire_time_utc, s.has_next_fire_time,"
      " s.saved_timezone_offset_minutes, s.cron_trigger_step, s.enabled, s.from_time, s.until_time, s.state,"
      " s.number_of_executions, s.misfire_grace_time, l.dataset_id FROM scheduled_job_attributes s"
      " JOIN dataset_update_schedule_schedules l ON l.schedule_id = s.id");
}

Status Downgrade_1_1_0_1(::migrations::Tx& tx) {
  // DISTINCT ON with its ORDER BY keeps the lowest schedule id per dataset. With links (10, 4),
  // (10, 7), (11, 9) and settings only for dataset 10, schedule 4 gets dataset 10, while 7 and 9
  // stay null and are deleted. At most one row per dataset then remains, so job ids such as
  // 'dataset-update-10' satisfy the unique constraint added after them.
  KV_CHECK(script(
      tx,
      "DROP VIEW IF EXISTS view_dataset_update_schedule;"
      "ALTER TABLE scheduled_job_attributes ADD COLUMN scheduled_update_category int, ADD COLUMN dataset_id bigint,"
      " ADD COLUMN job_id text;"
      // One schedule per dataset that has update settings: the first of its links.
      "UPDATE scheduled_job_attributes s SET dataset_id = f.dataset_id FROM ("
      " SELECT DISTINCT ON (l.dataset_id) l.dataset_id, l.schedule_id FROM dataset_update_schedule_schedules l"
      " WHERE EXISTS (SELECT 1 FROM dataset_update_schedule u WHERE u.dataset_id = l.dataset_id)"
      " ORDER BY l.dataset_id, l.schedule_id) f WHERE s.id = f.schedule_id;"
      "DELETE FROM scheduled_job_attributes WHERE dataset_id IS NULL;"
      "ALTER TABLE scheduled_job_attributes ADD CONSTRAINT fk_dataset_scheduled_event_dataset"
      " FOREIGN KEY (dataset_id) REFERENCES dataset (id) ON DELETE CASCADE;"
      "UPDATE scheduled_job_attributes SET job_id = 'dataset-update-' || dataset_id::text WHERE job_id IS NULL;"
      "ALTER TABLE scheduled_job_attributes ADD CONSTRAINT uk_dataset_update_schedule_job_id UNIQUE (job_id);"
      "UPDATE scheduled_job_attributes SET scheduled_update_category = 6 WHERE scheduler_trigger = 'interval'"));
  struct {
    const char* pattern;
    int category;
  } const cron[] = {{R"(\d+ \d+ \d+ \* \*)", 1}, {R"(\d+ \d+ \* \* \d+)", 2}, {R"(\d+ \d+ \* \* \*)", 3}};
  for (const auto& c : cron) {
    // The ~ operator finds the pattern anywhere in the text, so if several patterns match, the
    // last one in the array wins.
    KV_CHECK(exec(tx,
                  "UPDATE scheduled_job_attributes SET scheduled_update_category = ? WHERE scheduler_trigger = 'cron'"
                  " AND cron_trigger_cron_expression_with_tz_offset ~ ?",
                  {c.category, c.pattern}));
  }
  // The settings table has to go before the rename, since it holds the name, sequence and key that
  // the attributes table takes back. Its start_from and enabled values are lost with it.
  return script(tx,
                "DROP TABLE dataset_update_schedule_schedules;"
                "DROP TABLE dataset_update_schedule;"
                "ALTER TABLE scheduled_job_attributes RENAME TO dataset_update_schedule;"
                "ALTER SEQUENCE scheduled_job_attributes_id_seq RENAME TO dataset_update_schedule_id_seq;"
                "ALTER INDEX scheduled_job_attributes_pkey RENAME TO dataset_update_schedule_pkey;"
                "ALTER TABLE dataset_update_schedule DROP COLUMN enabled, DROP COLUMN cron_trigger_step,"
                " DROP COLUMN from_time, DROP COLUMN until_time, DROP COLUMN state,"
                " DROP COLUMN number_of_executions, DROP COLUMN misfire_grace_time");
}

}  // namespace manager::internal::migrations::data
