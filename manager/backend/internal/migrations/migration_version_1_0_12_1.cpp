// 1.0.12.1: Dataset update schedules (first form).
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// One row can hold a cron expression, a single time or an interval in nanoseconds, each in its own
// nullable column. Deleting a dataset removes its schedules.
Migration migrationVersion_1_0_12_1() {
  return versioned(
      "1.0.12.1", "Create dataset update scheduling table",
      wrap(
          sql(R"sql(CREATE TABLE dataset_update_schedule (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone,
  job_id text CONSTRAINT uk_dataset_update_schedule_job_id UNIQUE,
  dataset_id bigint CONSTRAINT fk_dataset_scheduled_event_dataset REFERENCES dataset (id) ON DELETE CASCADE,
  scheduled_update_category int, scheduler_trigger text, cron_trigger_cron_expression text,
  time_trigger_timestamp timestamp without time zone, interval_trigger_ns bigint, last_error text,
  next_fire_time timestamp without time zone, last_fire_time timestamp without time zone, has_next_fire_time bool);)sql"),
          "failed to execute migration datasetSchedulingUp"),
      wrap(sql(R"sql(DROP TABLE dataset_update_schedule;)sql"),
           "failed to execute downgrade migration datasetSchedulingDown"));
}

}  // namespace manager::internal::migrations
