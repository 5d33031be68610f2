// 1.0.0.3: Module rights of roles get their own name; module availability per role gets a table.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// The rename keeps the rows, so existing rights carry over into role_module_right, while
// role_module_access starts empty.
Migration migrationVersion_1_0_0_3() {
  // The composite key allows one access row per module and role, and deleting either side removes
  // it. The downgrade drops the access table, and the settings in it are lost.
  return versioned("1.0.0.3",
                   "Added a separate table to link roles and modules in order to signify availability of the module "
                   "for a certain role",
                   sql(R"sql(ALTER TABLE role_module RENAME TO role_module_right;
CREATE TABLE role_module_access (
  module_id bigint NOT NULL CONSTRAINT fk_role_module_access_module REFERENCES module (id) ON DELETE CASCADE,
  role_id bigint NOT NULL CONSTRAINT fk_role_module_access_role REFERENCES role (id) ON DELETE CASCADE,
  disabled boolean NOT NULL DEFAULT false, PRIMARY KEY (module_id, role_id));)sql"),
                   sql(R"sql(DROP TABLE role_module_access;
ALTER TABLE role_module_right RENAME TO role_module;)sql"));
}

}  // namespace manager::internal::migrations
