// 1.4.0.7: Default value to text.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_7() {
  // USING decodes the stored bytes as UTF-8 text, and the downgrade encodes them back. Nulls stay
  // null; bytes that are not valid UTF-8 stop the upgrade.
  return versioned(
      "1.4.0.7", "Default value to text",
      sql(R"sql(ALTER TABLE filter_read_only ALTER COLUMN default_value TYPE text USING convert_from(default_value, 'UTF8');)sql"),
      sql(R"sql(ALTER TABLE filter_read_only ALTER COLUMN default_value TYPE bytea USING convert_to(default_value, 'UTF8');)sql"));
}

}  // namespace dashboard::internal::migrations
