// 1.0.14.8: Roles with their author.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

// Only the view comes and goes here, and the role rows stay as they are. PostgreSQL refuses to
// drop a role column that the view reads.
Migration migrationVersion_1_0_14_8() {
  return versioned(
      "1.0.14.8", "Added view_role",
      wrap(sql(std::string(kViewRole) + R"sql(;)sql"), "failed to execute migration with creating view_role"),
      wrap(sql(R"sql(DROP VIEW view_role;)sql"), "failed to execute downgrade migration with deleting view_role"));
}

}  // namespace manager::internal::migrations
