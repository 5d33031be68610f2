// 1.1.0.1: Schedule timing split from the dataset link.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_1_0_1() {
  return versioned(
      "1.1.0.1", "Correction on dataset_update_schedule table to confront new functionality",
      wrap([](Tx& tx) { return data::Migrate_1_1_0_1(tx); }, "migrationVersion_1_1_0_1 Migrate failed"),
      wrap([](Tx& tx) { return data::Downgrade_1_1_0_1(tx); }, "migrationVersion_1_1_0_1 Downgrade failed"));
}

}  // namespace manager::internal::migrations
