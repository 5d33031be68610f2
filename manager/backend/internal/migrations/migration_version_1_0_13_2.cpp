// 1.0.13.2: Schedule times are kept in UTC with the saved time-zone offset.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// The renames move no data and convert no times: a next_fire_time of 09:00 reads 09:00 in
// next_fire_time_utc, and the new offset of 0 on existing rows fits that reading.
Migration migrationVersion_1_0_13_2() {
  // The downgrade takes the names back and drops the offset column last. Saved offsets are lost
  // with it, so a later upgrade starts each row at 0 again. Queries must use the names that match
  // the schema version.
  return versioned(
      "1.0.13.2", "Add column saved_timezone_offset_minutes to dataset update schedule",
      wrap(sql(R"sql(ALTER TABLE dataset_update_schedule ADD COLUMN saved_timezone_offset_minutes int DEFAULT 0;
ALTER TABLE dataset_update_schedule RENAME COLUMN next_fire_time TO next_fire_time_utc;
ALTER TABLE dataset_update_schedule RENAME COLUMN last_fire_time TO last_fire_time_utc;
ALTER TABLE dataset_update_schedule RENAME COLUMN time_trigger_timestamp TO time_trigger_timestamp_utc;
ALTER TABLE dataset_update_schedule RENAME COLUMN cron_trigger_cron_expression TO cron_trigger_cron_expression_with_tz_offset;)sql"),
           "migrationVersion_1_0_13_2 Migrate Exec failed"),
      wrap(sql(R"sql(ALTER TABLE dataset_update_schedule RENAME COLUMN next_fire_time_utc TO next_fire_time;
ALTER TABLE dataset_update_schedule RENAME COLUMN last_fire_time_utc TO last_fire_time;
ALTER TABLE dataset_update_schedule RENAME COLUMN time_trigger_timestamp_utc TO time_trigger_timestamp;
ALTER TABLE dataset_update_schedule RENAME COLUMN cron_trigger_cron_expression_with_tz_offset TO cron_trigger_cron_expression;
ALTER TABLE dataset_update_schedule DROP COLUMN saved_timezone_offset_minutes;)sql"),
           "migrationVersion_1_0_13_2 Downgrade Exec failed"));
}

}  // namespace manager::internal::migrations
