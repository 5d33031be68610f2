// 1.5.0.6: A redirect link per role.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_5_0_6() {
  return versioned(
      "1.5.0.6", "add to public.role column redirect_link",
      wrap(sql(R"sql(ALTER TABLE role ADD COLUMN redirect_link text DEFAULT '';)sql"),
           "migrationVersion_1_5_0_6 Migrate failed"),
      wrap(sql(R"sql(ALTER TABLE role DROP COLUMN redirect_link;)sql"), "migrationVersion_1_5_0_6 Downgrade failed"));
}

}  // namespace manager::internal::migrations
