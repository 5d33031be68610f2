// 1.0.12.3: Internal (staging) datasets.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

// PostgreSQL refuses to drop a column that a view still reads, so the downgrade puts the earlier
// view_dataset back before it drops internal. Existing datasets get false through the default.
Migration migrationVersion_1_0_12_3() {
  return versioned("1.0.12.3", "Added column for internal datasets.",
                   sql(std::string(R"sql(ALTER TABLE dataset ADD COLUMN internal boolean DEFAULT false;
DROP VIEW view_dataset;
)sql") + std::string(kViewDatasetInternal) +
                       R"sql(;)sql"),
                   sql(std::string(R"sql(DROP VIEW view_dataset;
)sql") + std::string(kViewDatasetFirst) +
                       R"sql(;
ALTER TABLE dataset DROP COLUMN internal;)sql"));
}

}  // namespace manager::internal::migrations
