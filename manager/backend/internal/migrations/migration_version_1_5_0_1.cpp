// 1.5.0.1: An empty date format list becomes null.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_5_0_1() {
  return versioned(
      "1.5.0.1", "Fix formatter empty array value",
      wrap([](Tx& tx) { return data::Migrate_1_5_0_1(tx); }, "migrationVersion_1_5_0_1 migration Migrate failed"),
      nothing());
}

}  // namespace manager::internal::migrations
