// 1.5.0.5: view_filter over the current filter columns.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_5_0_5() {
  return versioned("1.5.0.5", "Recreate view_filter",
                   wrap(sql(std::string(R"sql(DROP VIEW IF EXISTS view_filter;
)sql") + std::string(kViewFilterAll) +
                            R"sql(;)sql"),
                        "failed to execute migration with creating view_filter"),
                   nothing());
}

}  // namespace manager::internal::migrations
