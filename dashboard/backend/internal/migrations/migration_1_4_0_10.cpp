// 1.4.0.10: create view svg with author.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_4_0_10() {
  // The name columns must exist before the view reads them, and the downgrade drops the view first
  // because PostgreSQL refuses to drop columns a view uses. author is null when one name part is
  // null, since || passes nulls on; a user id mirrored twice lists its svg twice.
  return versioned(
      "1.4.0.10", "create view svg with author",
      sql(R"sql(ALTER TABLE app_users_read_only ADD COLUMN username text, ADD COLUMN first_name text, ADD COLUMN middle_name text,
  ADD COLUMN last_name text, ADD COLUMN email text;
DELETE FROM app_users_read_only;
CREATE OR REPLACE VIEW view_svg AS
SELECT s.id, s.create_date, s.update_date, s.name, s.svg_path, s.owner_id, s.search, s.area_values,
       u.last_name || ' ' || u.first_name || ' ' || u.middle_name AS author
  FROM svg s LEFT JOIN app_users_read_only u ON u.id = s.owner_id;)sql"),
      sql(R"sql(DROP VIEW IF EXISTS view_svg;
ALTER TABLE app_users_read_only DROP COLUMN username, DROP COLUMN first_name, DROP COLUMN middle_name,
  DROP COLUMN last_name, DROP COLUMN email;)sql"));
}

}  // namespace dashboard::internal::migrations
