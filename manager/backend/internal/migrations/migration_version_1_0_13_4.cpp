// 1.0.13.4: view_dataset shows the restriction kind.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_13_4() {
  return versioned("1.0.13.4", "Recreate dataset view", sql(std::string(R"sql(DROP VIEW view_dataset;
)sql") + std::string(kViewDataset) + R"sql(;)sql"),
                   sql(std::string(R"sql(DROP VIEW view_dataset;
)sql") + std::string(kViewDatasetInternalAlive) +
                       R"sql(;)sql"));
}

}  // namespace manager::internal::migrations
