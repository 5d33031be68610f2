// 1.0.7.3: Encrypts the stored data-source field values.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_7_3(const data::FieldEncryptionDeps& deps) {
  return versioned(
      "1.0.7.3", "Encrypt all datasource connection fields", [deps](Tx& tx) { return data::Migrate_1_0_7_3(tx, deps); },
      [deps](Tx& tx) { return data::Downgrade_1_0_7_3(tx, deps); });
}

}  // namespace manager::internal::migrations
