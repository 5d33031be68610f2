// 1.0.7.6: Date formats keep their separators as suffixes.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_7_6() {
  return versioned(
      "1.0.7.6", "Change dataset columns date formatter: remove array elements with type `separator`",
      [](Tx& tx) { return data::Migrate_1_0_7_6(tx); }, [](Tx& tx) { return data::Downgrade_1_0_7_6(tx); });
}

}  // namespace manager::internal::migrations
