// 1.1.2.7: The service table goes.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_1_2_7() {
  return versioned(
      "1.1.2.7", "Drop service table", [](Tx& tx) { return data::Migrate_1_1_2_7(tx); },
      wrap([](Tx& tx) { return data::Downgrade_1_1_2_7(tx); }, "migrationVersion_1_1_2_7 Downgrade failed"));
}

}  // namespace manager::internal::migrations
