// 1.0.7.2: add column area_values to svg.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_7_2() {
  // The rows of area_value are not carried over: existing svgs start with null area_values, and
  // the undo brings the table back empty.
  return versioned("1.0.7.2", "Add column area_values to svg", sql(R"sql(DROP TABLE area_value;
ALTER TABLE svg ADD COLUMN area_values bytea;)sql"),
                   sql(std::string(R"sql(ALTER TABLE svg DROP COLUMN area_values;
)sql") + kAreaValueTable));
}

}  // namespace dashboard::internal::migrations
