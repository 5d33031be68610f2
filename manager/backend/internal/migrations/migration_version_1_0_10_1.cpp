// 1.0.10.1: Users can be marked deleted.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_10_1() {
  return versioned("1.0.10.1", "Add is_deleted column into app_users.",
                   sql(R"sql(ALTER TABLE app_users ADD COLUMN is_deleted bool DEFAULT false;)sql"),
                   sql(R"sql(ALTER TABLE app_users DROP COLUMN is_deleted;)sql"));
}

}  // namespace manager::internal::migrations
