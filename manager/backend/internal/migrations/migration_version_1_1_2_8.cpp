// 1.1.2.8: Calculated columns.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_1_2_8() {
  return versioned(
      "1.1.2.8", "add calculate column",
      wrap(
          sql(R"sql(CREATE TABLE calculate_column (id bigserial CONSTRAINT calculation_column_pkey PRIMARY KEY, create_date timestamp with time zone,
  update_date timestamp with time zone, formula bytea, save_result boolean);
ALTER TABLE "column" ADD COLUMN calculate_id bigint
  CONSTRAINT fk_column_calculate_id REFERENCES calculate_column (id) ON DELETE SET NULL;
CREATE INDEX column_calculate_column_id_index ON "column" (calculate_id);
CREATE TABLE calculate_column_variable (id bigserial CONSTRAINT calculation_column_variable_pkey PRIMARY KEY,
  create_date timestamp with time zone, update_date timestamp with time zone, name text,
  calculate_column_id bigint CONSTRAINT fk_calculate_column_variable_calculate_column_id
    REFERENCES calculate_column (id) ON DELETE SET NULL,
  "order" bigint, aggregation_func text,
  variable_column_id bigint CONSTRAINT fk_calculate_column_variable_variable_column_id
    REFERENCES "column" (id) ON DELETE SET NULL);)sql"),
          "migrationVersion_1_1_2_8 Migrate failed"),
      wrap(sql(R"sql(ALTER TABLE "column" DROP COLUMN calculate_id;
DROP TABLE calculate_column_variable;
DROP TABLE calculate_column;)sql"),
           "migrationVersion_1_1_2_8 Downgrade failed"));
}

}  // namespace manager::internal::migrations
