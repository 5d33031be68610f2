// 1.0.14.2: User and group search texts joined by U+007F.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

// Null fields still leave their separators, so each field keeps its position. Writing | for
// U+007F, username 'ann' and last name 'Lee' with the rest null give 'ann|lee|||'.
Migration migrationVersion_1_0_14_2() {
  // The table name "group" needs its quotes because GROUP is a reserved word in SQL.
  return versioned(
      "1.0.14.2", "Update search separator for all tables with \"search\" field.",
      sql(R"sql(UPDATE app_users SET search = lower(COALESCE(username, '')) || chr(127) || lower(COALESCE(last_name, '')) || chr(127) || lower(COALESCE(first_name, '')) || chr(127) || lower(COALESCE(middle_name, '')) || chr(127) || lower(COALESCE(email, ''));
UPDATE "group" SET search = lower(COALESCE(name, '')) || chr(127) || lower(COALESCE(comment, ''));)sql"),
      sql(R"sql(UPDATE app_users SET search = lower(COALESCE(username, '')) || ' ' || lower(COALESCE(last_name, '')) || ' ' || lower(COALESCE(first_name, '')) || ' ' || lower(COALESCE(middle_name, '')) || ' ' || lower(COALESCE(email, ''));
UPDATE "group" SET search = lower(COALESCE(name, '')) || ' ' || lower(COALESCE(comment, ''));)sql"));
}

}  // namespace manager::internal::migrations
