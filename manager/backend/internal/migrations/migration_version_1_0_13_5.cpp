// 1.0.13.5: Dataset segments.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// Segment names are unique across all datasets, not within one: two datasets cannot both have a
// segment 'Top'. Null names may repeat.
Migration migrationVersion_1_0_13_5() {
  // Deleting a column removes its rows in dataset_segment_column_ref but leaves the segment
  // itself. The downgrade drops that table first, since its foreign key would keep PostgreSQL from
  // dropping dataset_segment.
  return versioned(
      "1.0.13.5", "Added dataset segment table",
      wrap(
          sql(R"sql(CREATE TABLE dataset_segment (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone,
  dataset_id bigint CONSTRAINT fk_dataset_segment_dataset REFERENCES dataset (id) ON DELETE CASCADE,
  name text CONSTRAINT uk_dataset_segment_name UNIQUE, description text, "temporary" boolean, sort jsonb, filters jsonb);
CREATE TABLE dataset_segment_column_ref (
  dataset_segment_id bigint NOT NULL
    CONSTRAINT fk_dataset_segment_ref_dataset_segment REFERENCES dataset_segment (id) ON DELETE CASCADE,
  column_id bigint NOT NULL CONSTRAINT fk_dataset_segment_ref_column REFERENCES "column" (id) ON DELETE CASCADE,
  PRIMARY KEY (dataset_segment_id, column_id));)sql"),
          "failed to execute migration datasetSegmentUp"),
      wrap(sql(R"sql(DROP TABLE dataset_segment_column_ref;
DROP TABLE dataset_segment;)sql"),
           "failed to execute downgrade migration datasetSegmentDown"));
}

}  // namespace manager::internal::migrations
