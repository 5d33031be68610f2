// 1.0.8.4: Plug-in status back to a boolean.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_8_4() {
  return versioned("1.0.8.4", "Change plugin info, remove several columns.",
                   sql(R"sql(ALTER TABLE plugin DROP COLUMN status;
ALTER TABLE plugin ADD COLUMN status bool DEFAULT false;
ALTER TABLE plugin DROP COLUMN last_error;
ALTER TABLE plugin DROP COLUMN is_grpc;)sql"),
                   sql(R"sql(ALTER TABLE plugin DROP COLUMN status;
ALTER TABLE plugin ADD COLUMN status varchar DEFAULT 'idle';
ALTER TABLE plugin ADD COLUMN last_error varchar DEFAULT NULL;
ALTER TABLE plugin ADD COLUMN is_grpc bool DEFAULT false;)sql"));
}

}  // namespace manager::internal::migrations
