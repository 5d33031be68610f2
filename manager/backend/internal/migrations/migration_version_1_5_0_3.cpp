// 1.5.0.3: The logging table goes.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_5_0_3() {
  return versioned(
      "1.5.0.3", "Drop logging table",
      wrap(sql(R"sql(DROP TABLE logging;)sql"), "migrationVersion_1_5_0_3 Migrate failed"),
      wrap(
          sql(R"sql(CREATE TABLE logging (id bigserial PRIMARY KEY, create_date timestamp with time zone, action bigint, remote text, payload text,
  owner_id bigint CONSTRAINT fk_logging_owner REFERENCES app_users (id) ON DELETE SET NULL, module_name text);
CREATE INDEX logging_module_name_idx ON logging (module_name);)sql"),
          "migrationVersion_1_5_0_3 Downgrade failed"));
}

}  // namespace manager::internal::migrations
