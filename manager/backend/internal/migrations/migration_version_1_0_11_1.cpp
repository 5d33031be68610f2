// 1.0.11.1: Role search texts joined by U+007F.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// COALESCE matters because joining text with a null gives null in SQL: a role 'Admin' without a
// description still gets 'admin' followed by the separator.
Migration migrationVersion_1_0_11_1() {
  return versioned(
      "1.0.11.1", "Update search separator between role name and description.",
      sql(R"sql(UPDATE role SET search = lower(COALESCE(name, '')) || chr(127) || lower(COALESCE(description, ''));)sql"),
      sql(R"sql(UPDATE role SET search = lower(COALESCE(name, '')) || ' ' || lower(COALESCE(description, ''));)sql"));
}

}  // namespace manager::internal::migrations
