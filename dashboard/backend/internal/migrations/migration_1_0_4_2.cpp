// 1.0.4.2: change access rights enum from -1:3 to 0:4.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_4_2() {
  // Every stored right moves up by one, so -1 becomes 0 and 3 becomes 4; a null stays null. The
  // shift is relative, so running it twice would move the rights twice.
  return versioned("1.0.4.2", "Change access rights enum from -1:3 to 0:4",
                   sql(R"sql(UPDATE groups_rights SET access_right = access_right + 1;
UPDATE users_rights SET access_right = access_right + 1;)sql"),
                   sql(R"sql(UPDATE groups_rights SET access_right = access_right - 1;
UPDATE users_rights SET access_right = access_right - 1;)sql"));
}

}  // namespace dashboard::internal::migrations
