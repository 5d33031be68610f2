// 1.0.13.6: User names and e-mails become unique.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_13_6() {
  return versioned(
      "1.0.13.6", "Added user username and email unique constraints",
      wrap([](Tx& tx) { return data::Migrate_1_0_13_6(tx); }, "failed to execute migration user constraints"),
      wrap([](Tx& tx) { return data::Downgrade_1_0_13_6(tx); },
           "failed to execute downgrade migration user constraints"));
}

}  // namespace manager::internal::migrations
