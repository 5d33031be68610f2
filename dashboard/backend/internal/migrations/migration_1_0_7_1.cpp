// 1.0.7.1: create svg and area_value tables.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_7_1() {
  return versioned("1.0.7.1", "Create svg and area_value tables", sql(std::string(R"sql(CREATE TABLE svg (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  name text NOT NULL,
  svg_path text NOT NULL,
  owner_id bigint,
  search text,
  CONSTRAINT uk_svg_name UNIQUE (name)
);
)sql") + kAreaValueTable),
                   sql(R"sql(DROP TABLE IF EXISTS area_value;
DROP TABLE IF EXISTS svg;)sql"));
}

}  // namespace dashboard::internal::migrations
