// 1.1.2.2: view_theme gets a search text.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_1_2_2() {
  return versioned("1.1.2.2", "Add search column to theme table",
                   wrap(sql(std::string(R"sql(DROP VIEW view_theme;
)sql") + std::string(kViewTheme) +
                            R"sql(;)sql"),
                        "migrationVersion_1_1_2_2 Migrate failed"),
                   wrap(sql(std::string(R"sql(DROP VIEW view_theme;
)sql") + std::string(kViewThemeFirst) +
                            R"sql(;)sql"),
                        "migrationVersion_1_1_2_2 Downgrade failed"));
}

}  // namespace manager::internal::migrations
