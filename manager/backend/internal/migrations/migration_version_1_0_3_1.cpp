// 1.0.3.1: Deleting a user keeps the share links it owned.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// SET NULL needs owner_id to accept null, and readers of shared must expect rows without an owner.
// On the downgrade such rows still pass the key check, because a null refers to nothing.
Migration migrationVersion_1_0_3_1() {
  return versioned("1.0.3.1", "Modify foreign key constraint for shared.owner_id: add ON DELETE SET NULL",
                   sql(R"sql(ALTER TABLE shared DROP CONSTRAINT fk_shared_owner;
ALTER TABLE shared ADD CONSTRAINT fk_shared_owner FOREIGN KEY (owner_id) REFERENCES app_users (id) ON DELETE SET NULL;)sql"),
                   sql(R"sql(ALTER TABLE shared DROP CONSTRAINT fk_shared_owner;
ALTER TABLE shared ADD CONSTRAINT fk_shared_owner FOREIGN KEY (owner_id) REFERENCES app_users (id);)sql"));
}

}  // namespace manager::internal::migrations
