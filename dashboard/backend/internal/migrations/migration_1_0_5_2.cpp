// 1.0.5.2: add column theme_id to project.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_5_2() {
  return versioned(
      "1.0.5.2", "Add column theme_id to project",
      sql(R"sql(ALTER TABLE project ADD COLUMN theme_id bigint CONSTRAINT fk_project_theme REFERENCES theme (id) ON DELETE SET NULL;
CREATE INDEX fk_project_theme ON project (theme_id);)sql"),
      sql(R"sql(DROP INDEX IF EXISTS fk_project_theme;
ALTER TABLE project DROP COLUMN theme_id;)sql"));
}

}  // namespace dashboard::internal::migrations
