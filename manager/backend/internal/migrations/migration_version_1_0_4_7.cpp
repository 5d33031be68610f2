// 1.0.4.7: Access levels count from 0.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_4_7() {
  return versioned("1.0.4.7", "Change access rights enum from -1:3 to 0:4",
                   sql(R"sql(UPDATE groups_rights SET access_right = access_right + 1;
UPDATE users_rights SET access_right = access_right + 1;)sql"),
                   sql(R"sql(UPDATE groups_rights SET access_right = access_right - 1;
UPDATE users_rights SET access_right = access_right - 1;)sql"));
}

}  // namespace manager::internal::migrations
