// 1.0.4.6: Datasets reference their data source directly; dataset types; the first view_dataset.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_4_6() {
  return versioned(
      "1.0.4.6", "Add dataset view, fix dataset to datasource reference",
      [](Tx& tx) { return data::Migrate_1_0_4_6(tx); }, [](Tx& tx) { return data::Downgrade_1_0_4_6(tx); });
}

}  // namespace manager::internal::migrations
