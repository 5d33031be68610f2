// 1.0.4.4: Groups with their member counts.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_4_4() {
  return versioned("1.0.4.4", "Create view view_group", sql(std::string(kViewGroupCounted) + R"sql(;)sql"),
                   sql(R"sql(DROP VIEW view_group;)sql"));
}

}  // namespace manager::internal::migrations
