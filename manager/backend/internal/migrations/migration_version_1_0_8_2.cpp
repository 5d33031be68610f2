// 1.0.8.2: Data filters an integration imposes on a user.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_8_2() {
  return versioned("1.0.8.2", "Add top-level integrator user data restrictions",
                   sql(R"sql(CREATE TABLE user_integrator_filter (id bigserial PRIMARY KEY,
  user_id bigint CONSTRAINT fk_user_integration_filter REFERENCES app_users (id) ON DELETE CASCADE,
  dataset_filter bytea, column_path text);)sql"),
                   sql(R"sql(DROP TABLE user_integrator_filter;)sql"));
}

}  // namespace manager::internal::migrations
