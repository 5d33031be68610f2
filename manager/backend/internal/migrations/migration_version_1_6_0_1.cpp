// 1.6.0.1: view_filter lists its columns explicitly.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_6_0_1() {
  return versioned("1.6.0.1", "Add has_default_value to view_filter view",
                   wrap(sql(std::string(R"sql(DROP VIEW IF EXISTS view_filter;
)sql") + std::string(kViewFilter) +
                            R"sql(;)sql"),
                        "migrationVersion_1_6_0_1 migration Migrate Exec failed"),
                   sql(std::string(R"sql(DROP VIEW IF EXISTS view_filter;
)sql") + std::string(kViewFilterWithoutDefault) +
                       R"sql(;)sql"));
}

}  // namespace manager::internal::migrations
