// 1.3.0.1: Provide read rights for not default components to all users.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_3_0_1() {
  // DISTINCT is needed because app_users_read_only may hold the same id several times. A right
  // that already exists wins over the inserted one: a user with access_right 3 on a component
  // keeps 3 and is not lowered to 1.
  return versioned("1.3.0.1", "Provide read rights for not default components to all users",
                   sql(R"sql(INSERT INTO users_rights (entity_type, entity_id, user_id, access_right)
SELECT DISTINCT 'component', c.id, u.id, 1
  FROM component c CROSS JOIN app_users_read_only u
 WHERE NOT c.is_default_component
ON CONFLICT DO NOTHING;)sql"),
                   sql(R"sql(DELETE FROM users_rights WHERE entity_type = 'component';)sql"));
}

}  // namespace dashboard::internal::migrations
