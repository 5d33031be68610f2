// 1.0.0.0, the baseline: the first tables with their initial columns.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

namespace {

// Order matters here: a REFERENCES clause needs its target table to exist, so component comes
// before widget, project before layer, and layer and widget before settings_item. Deleting a
// project removes its layers and, through them, their settings items; deleting a component only
// sets widget.component_id to null. The rights and owners tables name their entity by type and id
// without a foreign key, so the database does not remove their rows along with the entity. IF NOT
// EXISTS leaves a table that is already there untouched, even when its columns differ from these.
constexpr const char* kInitial = R"sql(
CREATE TABLE IF NOT EXISTS component (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  name text,
  path text,
  zip_path text,
  config bytea,
  owner_id bigint,
  search text,
  is_system_component boolean
);
CREATE TABLE IF NOT EXISTS groups_rights (
  entity_type text NOT NULL,
  entity_id bigint NOT NULL,
  group_id bigint NOT NULL,
  access_right bigint,
  PRIMARY KEY (entity_type, entity_id, group_id)
);
CREATE INDEX IF NOT EXISTS idx_groups_rights_access_right ON groups_rights (access_right);
CREATE TABLE IF NOT EXISTS widget (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  name text,
  description text,
  data_options bytea,
  view_options bytea,
  component_id bigint CONSTRAINT fk_widget_component REFERENCES component (id) ON DELETE SET NULL,
  component_changed boolean,
  owner_id bigint,
  search text
);
CREATE TABLE IF NOT EXISTS project (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  name text,
  description text,
  icon text,
  theme text,
  owner_id bigint,
  search text
);
CREATE TABLE IF NOT EXISTS owners (
  entity_type text NOT NULL,
  entity_id bigint NOT NULL,
  owner_id bigint,
  PRIMARY KEY (entity_type, entity_id)
);
CREATE TABLE IF NOT EXISTS layer (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  project_id bigint CONSTRAINT fk_project_layers REFERENCES project (id) ON DELETE CASCADE,
  "order" bigint,
  name text
);
CREATE TABLE IF NOT EXISTS settings_item (
  id bigserial PRIMARY KEY,
  create_date timestamp with time zone,
  update_date timestamp with time zone,
  type text,
  layer_id bigint CONSTRAINT fk_layer_settings REFERENCES layer (id) ON DELETE CASCADE,
  uid text,
  widget_id bigint CONSTRAINT fk_settings_item_widget REFERENCES widget (id) ON DELETE CASCADE,
  payload bytea,
  gridster_settings bytea
);
CREATE TABLE IF NOT EXISTS users_rights (
  entity_type text NOT NULL,
  entity_id bigint NOT NULL,
  user_id bigint NOT NULL,
  access_right bigint,
  PRIMARY KEY (entity_type, entity_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_users_rights_access_right ON users_rights (access_right);
)sql";

}  // namespace

::migrations::Migration initial_migration() {
  ::migrations::Migration m;
  m.version = "1.0.0.0";
  m.kind = ::migrations::Kind::Baseline;
  m.description = "initial migration";
  m.migrate = sql(kInitial);
  return m;
}

}  // namespace dashboard::internal::migrations
