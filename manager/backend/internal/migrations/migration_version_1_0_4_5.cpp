// 1.0.4.5: The primary key of role_module_right becomes a unique constraint of the same name.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_4_5() {
  return versioned("1.0.4.5", "Repair role module pkey index",
                   sql(R"sql(ALTER TABLE role_module_right DROP CONSTRAINT IF EXISTS role_module_pkey;
ALTER TABLE role_module_right ADD CONSTRAINT role_module_pkey UNIQUE (role_id, module_id, right_code);)sql"),
                   nothing());
}

}  // namespace manager::internal::migrations
