// 1.0.5.2: Fills dataset.search.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_5_2() {
  return versioned(
      "1.0.5.2", "Collect dataset column `search` data",
      sql(R"sql(UPDATE dataset SET search = lower(COALESCE(name, '')) || ' ' || lower(COALESCE(comment, ''));)sql"),
      nothing());
}

}  // namespace manager::internal::migrations
