// 1.0.14.5: The author of a data source is the owner's full name.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_14_5() {
  return versioned("1.0.14.5", "Updated author in view_datasource",
                   wrap(sql(std::string(R"sql(DROP VIEW view_datasource;
)sql") + std::string(kViewDatasourceNames) +
                            R"sql(;)sql"),
                        "failed to execute migration with creating view_datasource"),
                   wrap(sql(std::string(R"sql(DROP VIEW view_datasource;
)sql") + std::string(kViewDatasourceUsername) +
                            R"sql(;)sql"),
                        "failed to execute downgrade migration with deleting view_datasource"));
}

}  // namespace manager::internal::migrations
