// 1.0.12.2: Clears stale join tables of joined datasets.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

// The cleaning is done by a C++ data step on the open transaction, not by SQL text here. The
// downgrade slot holds nothing(), so cleared rows do not come back.
Migration migrationVersion_1_0_12_2() {
  return versioned("1.0.12.2", "Bag fix. Clean join_table",
                   wrap([](Tx& tx) { return data::Migrate_1_0_12_2(tx); }, "failed to execute migration datasetJoinUp"),
                   nothing());
}

}  // namespace manager::internal::migrations
