// 1.0.14.1: Dataset and role search texts joined by U+007F.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// Each text is built again from its columns instead of swapping characters in the old one, so a
// space inside a name stays a space: 'North Sales' with a null comment becomes 'north sales' plus
// the separator.
Migration migrationVersion_1_0_14_1() {
  return versioned(
      "1.0.14.1", "Update search separator between dataeset name and description, update role table after editing.",
      sql(R"sql(UPDATE dataset SET search = lower(COALESCE(name, '')) || chr(127) || lower(COALESCE(comment, ''));
UPDATE role SET search = lower(COALESCE(name, '')) || chr(127) || lower(COALESCE(description, ''));)sql"),
      sql(R"sql(UPDATE dataset SET search = lower(COALESCE(name, '')) || ' ' || lower(COALESCE(comment, ''));
UPDATE role SET search = lower(COALESCE(name, '')) || ' ' || lower(COALESCE(description, ''));)sql"));
}

}  // namespace manager::internal::migrations
