// 1.0.13.3: Creates the live-user views again.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_13_3() {
  return versioned("1.0.13.3", "Recreate view", sql(std::string(R"sql(DROP VIEW view_data_restriction_rule;
DROP VIEW view_dataset;
DROP VIEW view_group;
DROP VIEW view_alive_user;
)sql") + std::string(kViewAliveUser) + R"sql(;
)sql" + std::string(kViewGroup) + R"sql(;
)sql" + std::string(kViewDatasetInternalAlive) + R"sql(;
)sql" + std::string(kViewRule) + R"sql(;)sql"),
                   nothing());
}

}  // namespace manager::internal::migrations
