// 1.0.3.2: Group memberships go with their group or user.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// The cascade reaches the membership rows only: deleting a group leaves its users, and deleting a
// user leaves the groups.
Migration migrationVersion_1_0_3_2() {
  // Each constraint is dropped before its new form is added under the same name. Adding one checks
  // the existing rows, so a membership that points to a missing group or user fails the step.
  return versioned("1.0.3.2", "Added foreign key actions on delete cascade",
                   sql(R"sql(ALTER TABLE group_users DROP CONSTRAINT fk_group_users_group;
ALTER TABLE group_users ADD CONSTRAINT fk_group_users_group FOREIGN KEY (group_id) REFERENCES "group" (id) ON DELETE CASCADE;
ALTER TABLE group_users DROP CONSTRAINT fk_group_users_users;
ALTER TABLE group_users ADD CONSTRAINT fk_group_users_users FOREIGN KEY (users_id) REFERENCES app_users (id) ON DELETE CASCADE;)sql"),
                   sql(R"sql(ALTER TABLE group_users DROP CONSTRAINT fk_group_users_group;
ALTER TABLE group_users ADD CONSTRAINT fk_group_users_group FOREIGN KEY (group_id) REFERENCES "group" (id);
ALTER TABLE group_users DROP CONSTRAINT fk_group_users_users;
ALTER TABLE group_users ADD CONSTRAINT fk_group_users_users FOREIGN KEY (users_id) REFERENCES app_users (id);)sql"));
}

}  // namespace manager::internal::migrations
