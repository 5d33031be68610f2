// 1.1.2.6: Modules are referenced by name; the module table goes.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_1_2_6() {
  return versioned(
      "1.1.2.6", "Module table now only in gateway module", [](Tx& tx) { return data::Migrate_1_1_2_6(tx); },
      wrap([](Tx& tx) { return data::Downgrade_1_1_2_6(tx); }, "migrationVersion_1_1_2_6 Downgrade failed"));
}

}  // namespace manager::internal::migrations
