// 1.5.0.4: The plug-in registry is keyed by executable name.
#include "manager/backend/internal/migrations/units.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_5_0_4() {
  return versioned(
      "1.5.0.4",
      "rename plugin to plugin_ref; rename plugin_path to plugin.ref; pk by name; datasource add fk plugin_name",
      wrap(sql(R"sql(ALTER TABLE plugin RENAME TO plugin_ref;
ALTER TABLE plugin_ref RENAME COLUMN path TO name;
ALTER TABLE plugin_ref DROP COLUMN id;
ALTER TABLE plugin_ref ADD CONSTRAINT plugin_pkey PRIMARY KEY (name);
ALTER TABLE datasource ADD CONSTRAINT fk_datasource_plugin FOREIGN KEY (plugin_name) REFERENCES plugin_ref (name);)sql"),
           "migrationVersion_1_5_0_4 migration Migrate failed"),
      wrap(sql(R"sql(ALTER TABLE datasource DROP CONSTRAINT fk_datasource_plugin;
ALTER TABLE plugin_ref DROP CONSTRAINT plugin_pkey;
ALTER TABLE plugin_ref ALTER COLUMN name DROP NOT NULL;
ALTER TABLE plugin_ref ADD COLUMN id bigserial PRIMARY KEY;
ALTER TABLE plugin_ref RENAME COLUMN name TO path;
ALTER TABLE plugin_ref RENAME TO plugin;)sql"),
           "migrationVersion_1_5_0_4 migration Downgrade failed"));
}

}  // namespace manager::internal::migrations
