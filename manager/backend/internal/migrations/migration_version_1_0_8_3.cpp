// 1.0.8.3: Plug-in status as text with the last error.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_8_3() {
  return versioned("1.0.8.3", "Change plugin info, added several columns.",
                   sql(R"sql(ALTER TABLE plugin DROP COLUMN status;
ALTER TABLE plugin ADD COLUMN status varchar DEFAULT 'idle';
ALTER TABLE plugin ADD COLUMN last_error varchar DEFAULT NULL;
ALTER TABLE plugin ADD COLUMN is_grpc bool DEFAULT false;)sql"),
                   sql(R"sql(ALTER TABLE plugin DROP COLUMN status;
ALTER TABLE plugin ADD COLUMN status bool DEFAULT false;
ALTER TABLE plugin DROP COLUMN last_error;
ALTER TABLE plugin DROP COLUMN is_grpc;)sql"));
}

}  // namespace manager::internal::migrations
