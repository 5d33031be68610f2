// 1.7.0.1: filter_read_only.filters to text.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_7_0_1() {
  // The upgrade empties the mirror first, so no old bytes are decoded. The downgrade keeps the
  // rows and turns their filters into UTF-8 bytes, nulls staying null.
  return versioned(
      "1.7.0.1", "filter_read_only.filters to text", sql(R"sql(DELETE FROM filter_read_only;
ALTER TABLE filter_read_only ALTER COLUMN filters TYPE text USING convert_from(filters, 'UTF8');)sql"),
      sql(R"sql(ALTER TABLE filter_read_only ALTER COLUMN filters TYPE bytea USING convert_to(filters, 'UTF8');)sql"));
}

}  // namespace dashboard::internal::migrations
