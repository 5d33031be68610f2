// 1.0.1.0: filter.order_by becomes a number; the empty text becomes null.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// NOT NULL has to go first, since NULLIF turns '' into null: '42' becomes 42 and '' becomes null.
// Any other text that is not a whole number fails the cast.
Migration migrationVersion_1_0_1_0() {
  return versioned("1.0.1.0", "Change filter.order_by type in to bigint",
                   sql(R"sql(ALTER TABLE filter ALTER COLUMN order_by DROP NOT NULL;
ALTER TABLE filter ALTER COLUMN order_by TYPE bigint USING NULLIF(order_by, '')::bigint;)sql"),
                   sql(R"sql(ALTER TABLE filter ALTER COLUMN order_by TYPE text USING order_by::text;
UPDATE filter SET order_by = '' WHERE order_by IS NULL;)sql"));
}

}  // namespace manager::internal::migrations
