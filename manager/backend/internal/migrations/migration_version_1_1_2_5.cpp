// 1.1.2.5: Column formats move into the column row.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_1_2_5() {
  return versioned(
      "1.1.2.5", "Refactor column format database structure: move column format data to column table",
      wrap([](Tx& tx) { return data::Migrate_1_1_2_5(tx); }, "migrationVersion_1_1_2_5 Migrate failed"),
      wrap([](Tx& tx) { return data::Downgrade_1_1_2_5(tx); }, "migrationVersion_1_1_2_5 Downgrade failed"));
}

}  // namespace manager::internal::migrations
