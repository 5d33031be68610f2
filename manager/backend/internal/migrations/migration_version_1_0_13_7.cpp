// 1.0.13.7: Names and e-mails are unique among live users only.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// A UNIQUE constraint cannot carry a WHERE clause, so partial unique indexes take its place. A
// deleted 'ann' and a live 'ann' can stand side by side; a second live 'ann' is refused.
Migration migrationVersion_1_0_13_7() {
  // The downgrade needs names and e-mails that are unique over all rows, deleted ones included.
  return versioned("1.0.13.7", "Added user username and email unique index",
                   wrap(sql(R"sql(ALTER TABLE app_users DROP CONSTRAINT uk_user_email;
ALTER TABLE app_users DROP CONSTRAINT uk_user_username;
CREATE UNIQUE INDEX ui_user_email ON app_users (email) WHERE is_deleted = false;
CREATE UNIQUE INDEX ui_user_username ON app_users (username) WHERE is_deleted = false;)sql"),
                        "failed to execute migration user constraints"),
                   wrap(sql(R"sql(DROP INDEX ui_user_email;
DROP INDEX ui_user_username;
ALTER TABLE app_users ADD CONSTRAINT uk_user_email UNIQUE (email);
ALTER TABLE app_users ADD CONSTRAINT uk_user_username UNIQUE (username);)sql"),
                        "failed to execute downgrade migration user constraints"));
}

}  // namespace manager::internal::migrations
