// 1.0.7.4: Rule bindings repeat the rule's dataset and restriction kind.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_7_4() {
  return versioned(
      "1.0.7.4", "Fix dataset data restrictions tables and relations", [](Tx& tx) { return data::Migrate_1_0_7_4(tx); },
      [](Tx& tx) { return data::Downgrade_1_0_7_4(tx); });
}

}  // namespace manager::internal::migrations
