// 1.0.14.4: Dataset search texts joined by U+007F.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// Running this over rows that already have the separator is harmless, because the text comes from
// name and comment and not from the old search value.
Migration migrationVersion_1_0_14_4() {
  return versioned(
      "1.0.14.4", "Update search separator for dataset table.",
      sql(R"sql(UPDATE dataset SET search = lower(COALESCE(name, '')) || chr(127) || lower(COALESCE(comment, ''));)sql"),
      sql(R"sql(UPDATE dataset SET search = lower(COALESCE(name, '')) || ' ' || lower(COALESCE(comment, ''));)sql"));
}

}  // namespace manager::internal::migrations
