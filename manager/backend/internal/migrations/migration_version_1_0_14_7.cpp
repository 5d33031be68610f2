// 1.0.14.7: Filters with their author.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

// A view stores no rows, so the downgrade loses no filters. PostgreSQL refuses to change the type
// of a column while a view reads it.
Migration migrationVersion_1_0_14_7() {
  return versioned(
      "1.0.14.7", "Added view_filter",
      wrap(sql(std::string(kViewFilterAll) + R"sql(;)sql"), "failed to execute migration with creating view_filter"),
      wrap(sql(R"sql(DROP VIEW view_filter;)sql"), "failed to execute downgrade migration with deleting view_filter"));
}

}  // namespace manager::internal::migrations
