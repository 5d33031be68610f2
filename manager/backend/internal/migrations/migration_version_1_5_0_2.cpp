// 1.5.0.2: Default boolean texts and date format.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_5_0_2() {
  return versioned(
      "1.5.0.2", "Fix formatter date and empty bool value",
      wrap([](Tx& tx) { return data::Migrate_1_5_0_2(tx); }, "migrationVersion_1_5_0_2 migration Migrate failed"),
      nothing());
}

}  // namespace manager::internal::migrations
