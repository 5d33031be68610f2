// 1.0.7.5: The users' authentication method.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_7_5() {
  return versioned("1.0.7.5", "Add user auth method column",
                   sql(R"sql(ALTER TABLE app_users ADD COLUMN auth_method text DEFAULT 'api';)sql"),
                   sql(R"sql(ALTER TABLE app_users DROP COLUMN auth_method;)sql"));
}

}  // namespace manager::internal::migrations
