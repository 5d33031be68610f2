// 1.0.13.8: Data sources with their author.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_13_8() {
  return versioned("1.0.13.8", "Created view_datasource",
                   wrap(sql(std::string(kViewDatasourceUsername) + R"sql(;)sql"),
                        "failed to execute migration with creating view_datasource"),
                   wrap(sql(R"sql(DROP VIEW view_datasource;)sql"),
                        "failed to execute downgrade migration with deleting view_datasource"));
}

}  // namespace manager::internal::migrations
