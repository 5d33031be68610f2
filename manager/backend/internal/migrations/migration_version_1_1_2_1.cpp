// 1.1.2.1: Global themes.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_1_2_1() {
  return versioned(
      "1.1.2.1", "Add global themes tables",
      wrap(
          sql(std::string(
                  R"sql(CREATE TABLE theme (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone,
  name text NOT NULL CONSTRAINT uk_theme_name UNIQUE, description text, system_name text,
  owner_id bigint CONSTRAINT fk_theme_owner REFERENCES app_users (id) ON DELETE SET NULL, storage_dir_path text,
  css text, css_file_path text, javascript text, javascript_file_path text, icon_file_path text, icon_file_name text,
  logo_file_path text, logo_file_name text);
CREATE TABLE theme_font (id bigserial PRIMARY KEY,
  theme_id bigint NOT NULL CONSTRAINT fk_theme_pallets REFERENCES theme (id) ON DELETE CASCADE,
  file_path text NOT NULL, file_name text NOT NULL);
CREATE INDEX fk_theme_fonts ON theme_font (theme_id);
CREATE TABLE theme_selected (
  theme_id bigint NOT NULL PRIMARY KEY CONSTRAINT fk_theme_pallets REFERENCES theme (id) ON DELETE CASCADE);
)sql") + std::string(kViewThemeFirst) +
              R"sql(;)sql"),
          "ThemeMigration Migrate failed"),
      wrap(sql(R"sql(DROP TABLE theme_font;
DROP VIEW view_theme;
DROP TABLE theme_selected;
DROP TABLE theme;)sql"),
           "ThemeMigration Downgrade failed"));
}

}  // namespace manager::internal::migrations
