// 1.7.0.1: An empty custom selection is stored as null.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_7_0_1() {
  return versioned("1.7.0.1", "Fix filter custom_select with empty array",
                   wrap(sql(R"sql(UPDATE filter SET custom_select = NULL WHERE custom_select = '\x5b5d'::bytea;)sql"),
                        "migrationVersion_1_7_0_1 migration Migrate Exec failed"),
                   nothing());
}

}  // namespace manager::internal::migrations
