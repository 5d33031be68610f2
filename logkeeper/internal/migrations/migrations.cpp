/*
 * Defines the schema history as a list of versioned up and down steps and loads it into a runner.
 * The helpers do not touch the database themselves: they return closures that run later, when they
 * are given a transaction. all builds a fresh list on each call, and new_runner moves its elements
 * into the runner. The translation tables are function-local statics because the insert steps keep
 * references to them.
 */
#include "logkeeper/internal/migrations/migrations.hpp"

#include <fmt/format.h>

namespace logkeeper::internal::migrations {

using ::migrations::Migration;
using ::migrations::Step;
using ::migrations::Tx;
using ::tools::platform::Status;

namespace {

// The script and context are moved into the closure, so the step stays valid after all has
// returned. The context is wrapped around a database error to show which version and direction
// failed.
Step sql(std::string script, std::string context) {
  return [script = std::move(script), context = std::move(context)](Tx& tx) -> Status {
    if (auto st = tx.exec_script(script); !st) return std::unexpected(st.error().wrap(context));
    return {};
  };
}

// Rows are captured by reference, not copied: pass only a vector that outlives the step, such as
// the static tables below. A temporary would dangle by the time the step runs. Insertion stops at
// the first failing row, and a repeated action fails because that column is UNIQUE.
Step insert_rows(const std::vector<Translation>& rows, std::string context) {
  return [&rows, context = std::move(context)](Tx& tx) -> Status {
    for (const auto& r : rows) {
      auto n = tx.exec("INSERT INTO action_translate (action, ru, en) VALUES (?, ?, ?)", {r.action, r.ru, r.en});
      if (!n) return std::unexpected(n.error().wrap(context));
    }
    return {};
  };
}

Migration versioned(std::string version, std::string description, Step up, Step down) {
  Migration m;
  m.version = std::move(version);
  m.kind = ::migrations::Kind::Versioned;
  m.description = std::move(description);
  m.migrate = std::move(up);
  m.downgrade = std::move(down);
  return m;
}

constexpr const char* kViewWithNames = R"sql(
DROP VIEW IF EXISTS view_logging;
CREATE VIEW view_logging AS
SELECT l.*, u.first_name, u.middle_name, u.last_name
FROM logging l LEFT JOIN app_users_read_only u ON u.id = l.user_id;)sql";

// Joining text with NULL gives NULL in SQL, so one missing name part empties the whole initiator:
// 'Ivanova', 'Anna' and a NULL middle name yield NULL, not "Ivanova Anna".
constexpr const char* kViewWithInitiator = R"sql(
DROP VIEW IF EXISTS view_logging;
CREATE VIEW view_logging AS
SELECT l.*, u.last_name || ' ' || u.first_name || ' ' || u.middle_name AS initiator
FROM logging l LEFT JOIN app_users_read_only u ON u.id = l.user_id;)sql";

}  // namespace

// The static vector is built on the first call and lives until the program ends, which insert_rows
// relies on. Each action may occur once across this table and the global-theme one, since both
// fill the same UNIQUE column.
const std::vector<Translation>& base_translations() {
  static const std::vector<Translation> rows = {
      {"ProjectCreate", "Проект создан", "Project created"},
      {"ProjectDelete", "Проект удален", "Project deleted"},
      {"ProjectEdit", "Настройки проекта изменены", "Project edited"},
      {"LayerCreate", "Слой создан", "Layer created"},
      {"LayerDelete", "Слой удален", "Layer deleted"},
      {"LayerEdit", "Слой изменен", "Layer changed"},
      {"WidgetCreate", "Виджет создан", "Widget created"},
      {"WidgetEdit", "Виджет изменен", "Widget edited"},
      {"WidgetDelete", "Виджет удален", "Widget deleted"},
      {"ComponentCreate", "Компонент создан", "Component created"},
      {"ComponentDelete", "Компонент удален", "Component deleted"},
      {"ComponentEdit", "Компонент изменен", "Component edited"},
      {"ThemeCreate", "Тема создана", "Theme created"},
      {"ThemeDelete", "Тема удалена", "Theme deleted"},
      {"ThemeEdit", "Тема изменена", "Theme edited"},
      {"SVGCreate", "SVG-объект создан", "SVG-object created"},
      {"SVGDelete", "SVG-объект удален", "SVG-object deleted"},
      {"SVGEdit", "SVG-объект изменен", "SVG-object edited"},
      {"Login", "Пользователь авторизовался", "User logged in"},
      {"Logout", "Пользователь вышел из системы", "User logged out"},
      {"ChangePassword", "Пароль изменен", "Password changed"},
      {"UserCreate", "Пользователь создан", "User created"},
      {"UserDelete", "Пользователь удален", "User deleted"},
      {"UserEdit", "Пользователь изменен", "User edited"},
      {"GroupCreate", "Группа создана", "Group created"},
      {"GroupEdit", "Группа изменена", "Group edited"},
      {"GroupDelete", "Группа удалена", "Group deleted"},
      {"DatasetCreate", "Датасет создан", "Dataset created"},
      {"DatasetDelete", "Датасет удален", "Dataset deleted"},
      {"DatasetEdit", "Датасет изменен", "Dataset edited"},
      {"DatasourceCreate", "Источник данных создан", "Datasource created"},
      {"DatasourceDelete", "Источник данных удален", "Datasource deleted"},
      {"DatasourceEdit", "Источник данных изменен", "Datasource edited"},
      {"ScheduleCreate", "Расписание обновления датасета создано", "Dataset update schedule created"},
      {"ScheduleEdit", "Расписание обновления датасета изменено", "Dataset update schedule edited"},
      {"ScheduleDelete", "Расписание обновления датасета удалено", "Dataset update schedule deleted"},
      {"RoleCreate", "Роль создана", "Role created"},
      {"RoleEdit", "Роль изменена", "Role edited"},
      {"RoleDelete", "Роль удалена", "Role deleted"},
      {"DatasetUpdateData", "Запущено обновление датасета", "Dataset data update started"},
      {"FilterCreate", "Фильтр создан", "Filter created"},
      {"FilterUpdate", "Фильтр изменен", "Filter edited"},
      {"FilterDelete", "Фильтр удален", "Filter deleted"},
      {"ShareCreate", "Ссылка с общим доступом создана", "Access link created"},
      {"ShareEdit", "Ссылка с общим доступом изменена", "Access link edited"},
      {"ShareDelete", "Ссылка с общим доступом удалена", "Access link deleted"},
  };
  return rows;
}

const std::vector<Translation>& global_theme_translations() {
  static const std::vector<Translation> rows = {
      {"GlobalThemeCreate", "Глобальная тема создана", "Global theme created"},
      {"GlobalThemeUpdate", "Глобальная тема изменена", "Global theme changed"},
      {"GlobalThemeDelete", "Глобальная тема удалена", "Global theme deleted"},
      {"GlobalThemeSelect", "Глобальная тема выбрана", "Global theme selected"},
      {"GlobalThemeReset", "Глобальная тема сброшена", "Global theme dropped"},
  };
  return rows;
}

std::vector<Migration> all() {
  std::vector<Migration> list;
  Migration baseline;
  baseline.version = "1.0.0.0";
  baseline.kind = ::migrations::Kind::Baseline;
  baseline.description = "initial migration";
  // The baseline changes nothing in either direction; the first tables come with 1.0.0.1.
  baseline.migrate = [](Tx&) -> Status { return {}; };
  baseline.downgrade = [](Tx&) -> Status { return {}; };
  list.push_back(std::move(baseline));

  // Creation follows the dependencies: logging before logging_param, which references it, and both
  // view sources before the view. The downgrade goes the other way, because PostgreSQL refuses to
  // drop a table that a view or foreign key still needs. user_id has no foreign key, so a record
  // can name a user the mirror lacks. The explicit std::string lets the view script be appended,
  // as two character pointers cannot be added.
  list.push_back(versioned("1.0.0.1", "initial migration",
                           sql(std::string(R"sql(
CREATE TABLE IF NOT EXISTS app_users_read_only (
  id bigserial NOT NULL PRIMARY KEY,
  create_date timestamptz,
  update_date timestamptz,
  first_name text,
  middle_name text,
  last_name text
);
CREATE TABLE IF NOT EXISTS logging (
  id bigserial PRIMARY KEY,
  create_date timestamptz,
  action text,
  remote text,
  user_id bigint,
  module_name text
);
CREATE TABLE IF NOT EXISTS logging_param (
  id bigserial PRIMARY KEY,
  logging_id bigint CONSTRAINT fk_logging REFERENCES logging (id) ON DELETE CASCADE,
  name text,
  value text
);
CREATE INDEX logging_module_name_idx ON logging (module_name);
CREATE INDEX logging_user_idx ON logging (user_id);)sql") +
                                   kViewWithNames,
                               "migrationVersion_1_0_0_1 upgrade failed"),
                           sql(R"sql(
DROP VIEW IF EXISTS view_logging;
DROP TABLE IF EXISTS logging_param;
DROP TABLE IF EXISTS logging;
DROP TABLE IF EXISTS app_users_read_only;)sql",
                               "migrationVersion_1_0_0_1 downgrade failed")));

  list.push_back(versioned("1.0.0.2", "logging view add initiator column",
                           sql(kViewWithInitiator, "migrationVersion_1_0_0_2 upgrade failed"),
                           sql(kViewWithNames, "migrationVersion_1_0_0_2 downgrade failed")));

  {
    Step create = sql(R"sql(
CREATE TABLE action_translate (
  action text UNIQUE,
  ru text,
  en text
);)sql",
                      "migrationVersion_1_0_0_3 upgrade failed");
    Step fill = insert_rows(base_translations(), "migrationVersion_1_0_0_3 upgrade failed");
    // A migration takes a single upgrade step, so creation and filling are joined in one closure
    // over the same transaction. The table must exist before the inserts, and a failed creation
    // returns before they are tried. Both steps are captured by value, as the local variables end
    // with this block.
    list.push_back(versioned(
        "1.0.0.3", "translation up",
        [create, fill](Tx& tx) -> Status {
          if (auto st = create(tx); !st) return st;
          return fill(tx);
        },
        sql("DROP TABLE IF EXISTS action_translate;", "migrationVersion_1_0_0_3 downgrade failed")));
  }

  // Only rows are added here, so the downgrade deletes them by name and leaves the table with the
  // 46 rows of 1.0.0.3.
  list.push_back(
      versioned("1.0.0.4", "global theme actions up",
                insert_rows(global_theme_translations(), "migrationVersion_1_0_0_4 upgrade failed"),
                sql("DELETE FROM action_translate WHERE action IN ('GlobalThemeCreate', 'GlobalThemeUpdate', "
                    "'GlobalThemeDelete', 'GlobalThemeSelect', 'GlobalThemeReset');",
                    "migrationVersion_1_0_0_4 downgrade failed")));
  return list;
}

::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(::tools::db::Conn& conn,
                                                                            std::string_view target,
                                                                            ::migrations::LogFn log) {
  // The target is parsed first, so a malformed version returns an error before a runner is built.
  auto v = ::migrations::Version::parse(std::string(target));
  if (!v) return std::unexpected(v.error());
  auto runner = std::make_unique<::migrations::Runner>(conn, *v, std::move(log));
  // The temporary list lives for the whole loop, and its elements can be moved out because no one
  // else holds it. The first rejected registration discards the runner and returns the error.
  for (auto& m : all()) {
    if (auto st = runner->register_migration(std::move(m)); !st) return std::unexpected(st.error());
  }
  return runner;
}

}  // namespace logkeeper::internal::migrations
