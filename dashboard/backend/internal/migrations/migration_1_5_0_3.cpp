// 1.5.0.3: Custom select to text.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_5_0_3() {
  // Both directions empty the mirror before changing the type, so no stored value is converted and
  // bad bytes cannot stop them. USING still has to be there for text to bytea, which has no
  // automatic cast.
  return versioned("1.5.0.3", "Custom select to text", sql(R"sql(DELETE FROM filter_read_only;
ALTER TABLE filter_read_only ALTER COLUMN custom_select TYPE text USING convert_from(custom_select, 'UTF8');)sql"),
                   sql(R"sql(DELETE FROM filter_read_only;
ALTER TABLE filter_read_only ALTER COLUMN custom_select TYPE bytea USING convert_to(custom_select, 'UTF8');)sql"));
}

}  // namespace dashboard::internal::migrations
