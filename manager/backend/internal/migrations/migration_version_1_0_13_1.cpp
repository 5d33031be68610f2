// 1.0.13.1: Views count and name live users only.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

// view_alive_user is created before the other views and dropped after them, because PostgreSQL
// refuses to drop a view that another one still reads.
Migration migrationVersion_1_0_13_1() {
  // The semicolon after each view constant ends its statement, so that the next DROP starts a new
  // one.
  return versioned("1.0.13.1", "Added view_alive_user", sql(std::string(kViewAliveUser) + R"sql(;
DROP VIEW view_group;
)sql" + std::string(kViewGroup) + R"sql(;
DROP VIEW view_dataset;
)sql" + std::string(kViewDatasetInternalAlive) + R"sql(;
DROP VIEW view_data_restriction_rule;
)sql" + std::string(kViewRule) + R"sql(;)sql"),
                   sql(std::string(R"sql(DROP VIEW view_group;
)sql") + std::string(kViewGroupCounted) +
                       R"sql(;
DROP VIEW view_dataset;
)sql" + std::string(kViewDatasetInternal) +
                       R"sql(;
DROP VIEW view_data_restriction_rule;
)sql" + std::string(kViewRuleCounted) +
                       R"sql(;
DROP VIEW view_alive_user;)sql"));
}

}  // namespace manager::internal::migrations
