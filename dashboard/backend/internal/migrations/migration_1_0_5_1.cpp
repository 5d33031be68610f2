// 1.0.5.1: new api - theme.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_5_1() {
  // The theme table has to exist before pallet can refer to it, and the undo drops them in the
  // opposite order. Deleting a theme deletes its pallets. The index can share its name with the
  // foreign key because PostgreSQL keeps constraint and index names apart.
  return versioned("1.0.5.1", "New API - Theme", sql(R"sql(CREATE TABLE theme (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  name text NOT NULL,
  description text,
  css text,
  js text,
  owner_id bigint,
  search text,
  CONSTRAINT uk_theme_name UNIQUE (name)
);
CREATE TABLE pallet (
  id bigserial PRIMARY KEY,
  theme_id bigint NOT NULL CONSTRAINT fk_theme_pallets REFERENCES theme (id) ON DELETE CASCADE,
  name text NOT NULL
);
CREATE INDEX fk_theme_pallets ON pallet (theme_id);)sql"),
                   sql(R"sql(DROP TABLE IF EXISTS pallet;
DROP TABLE IF EXISTS theme;)sql"));
}

}  // namespace dashboard::internal::migrations
