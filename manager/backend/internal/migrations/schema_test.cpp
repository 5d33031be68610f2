// The manager's migration list on a fresh PostgreSQL database: bookkeeping rows, the schema it leaves at
// 1.7.0.1 (against a transcription of the documented schema, read back from information_schema) and
// downgrades to every version followed by migrating up again.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/migrations/list.hpp"

namespace mm = manager::internal::migrations;

namespace {

// The documented tables at 1.7.0.1, columns in physical order: "name type[!][=default]", where ! marks
// NOT NULL, "serial" is a bigint filled from a sequence, and the default is PostgreSQL's text of it.
const std::map<std::string, std::string> kTables = {
    {"app_users",
     "id serial, create_date tz, update_date tz, username text, first_name text, middle_name text, last_name text, "
     "email text, comment text, image_path text, role_id bigint, token text, password_hash text, super_user boolean, "
     "search text, auth_method text='api'::text, is_deleted boolean=false"},
    {"role",
     "id serial, create_date tz, update_date tz, name text, description text, role_preset text, owner_id bigint, "
     "search text, redirect_link text=''::text"},
    {"role_module_access", "role_id bigint!, disabled boolean!=false, module_name text"},
    {"role_module_right", "role_id bigint!, right_code bigint!, module_access boolean, module_name text"},
    {"group", "id serial, create_date tz, update_date tz, name text, comment text, owner_id bigint, search text"},
    {"group_users", "group_id bigint!, users_id bigint!"},
    {"groups_rights", "entity_type text!, entity_id bigint!, group_id bigint!, access_right bigint"},
    {"users_rights", "entity_type text!, entity_id bigint!, user_id bigint!, access_right bigint"},
    {"owners", "entity_type text!, entity_id bigint!, owner_id bigint!"},
    {"shared",
     "id serial, create_date tz, update_date tz, owner_id bigint, space bigint, source_id bigint, hash text, type "
     "text, "
     "password_hash text, time_limit_type text, time_limit_number bigint, shared_until tz, user_access_info bytea, "
     "module_name text"},
    {"shared_datasets", "shared_id bigint!, dataset_id bigint!"},
    {"user_integrator_filter", "id serial, user_id bigint, dataset_filter bytea, column_path text"},
    {"plugin_ref", "create_date tz, version text, name text!, types text, names text, status boolean=false"},
    {"datasource",
     "id serial, create_date tz, update_date tz, name text, comment text, plugin_name text, owner_id bigint"},
    {"datasource_field", "id serial, datasource_id bigint, name text, value text"},
    {"dataset_local",
     "id serial, create_date tz, update_date tz, schedule_time bigint, cron_string text, queue_uid text, "
     "progress_total bigint, progress_current bigint, progress_type smallint, plugin_name text, collection_name text, "
     "pending_collection_name text"},
    {"dataset",
     "id serial, create_date tz, update_date tz, last_update_data tz, name text, comment text, state bigint, "
     "error_message text, local_id bigint, datasource_id bigint, column_index bigint, owner_id bigint, search text, "
     "count bigint, dataset_type text, data_access_restriction text='allow-all'::text, internal boolean=false"},
    {"dataset_field", "id serial, dataset_id bigint, name text, value text"},
    {"dataset_join",
     "id serial, dataset_id bigint, name text, scheme text, join_type text, join_table text, join_column text, "
     "foreign_key text, current_collection text, join_table_path text, join_column_path text, foreign_key_path text"},
    {"dataset_join_column", "id serial, dataset_join_id bigint, column_id bigint, name text, type text"},
    {"column",
     "id serial, create_date tz, update_date tz, name text, owner_id bigint, field_type text, base_type bigint, "
     "path text, source_path text, has_index smallint, order bigint, formatter bytea, calculate_id bigint"},
    {"dataset_column_ref", "dataset_id bigint!, column_id bigint!"},
    {"calculate_column",
     "id serial, create_date tz, update_date tz, formula bytea, save_result boolean, error text=''::text"},
    {"calculate_column_variable",
     "id serial, create_date tz, update_date tz, name text, calculate_column_id bigint, order bigint, "
     "aggregation_func text, variable_column_id bigint"},
    {"dataset_lock", "owner_id bigint!, dataset_id bigint!"},
    {"dataset_segment",
     "id serial, create_date tz, update_date tz, dataset_id bigint, name text, description text, temporary boolean, "
     "sort jsonb, filters jsonb"},
    {"dataset_segment_column_ref", "dataset_segment_id bigint!, column_id bigint!"},
    {"filter",
     "id serial, create_date tz, update_date tz, owner_id bigint, name text, key text, position text, type text, "
     "sub_type text, action text, default_value bytea, dataset_id bigint, view_column_id bigint, "
     "key_column_id bigint, order_by bigint, order_direction text, filters bytea, custom_select bytea, "
     "has_default_value boolean"},
    {"data_restriction_group", "dataset_id bigint!, group_id bigint!, data_access_restriction text!"},
    {"data_restriction_user", "dataset_id bigint!, user_id bigint!, data_access_restriction text!"},
    {"data_restriction_rule",
     "id serial, create_date tz, update_date tz, name text, dataset_id bigint, filters bytea, "
     "data_access_restriction text!"},
    {"data_restriction_rule_group",
     "data_restriction_rule_id bigint!, group_id bigint!, dataset_id bigint, data_access_restriction text"},
    {"data_restriction_rule_user",
     "data_restriction_rule_id bigint!, user_id bigint!, dataset_id bigint, data_access_restriction text"},
    {"scheduled_job_attributes",
     "id serial, create_date tz, update_date tz, scheduler_trigger text, "
     "cron_trigger_cron_expression_with_tz_offset text, time_trigger_timestamp_utc ts, interval_trigger_ns bigint, "
     "last_error text, next_fire_time_utc ts, last_fire_time_utc ts, has_next_fire_time boolean, "
     "saved_timezone_offset_minutes integer=0, enabled boolean=true, cron_trigger_step integer=1, from_time tz, "
     "until_time ts, state text, number_of_executions bigint=0, misfire_grace_time bigint"},
    {"dataset_update_schedule",
     "id serial, create_date tz, update_date tz, dataset_id bigint, enabled boolean, start_from tz, "
     "timezone_offset_minutes integer"},
    {"dataset_update_schedule_schedules", "dataset_id bigint!, schedule_id bigint!"},
    {"theme",
     "id serial, create_date tz, update_date tz, name text!, description text, system_name text, owner_id bigint, "
     "storage_dir_path text, css text, css_file_path text, javascript text, javascript_file_path text, "
     "icon_file_path text, icon_file_name text, logo_file_path text, logo_file_name text"},
    {"theme_font", "id serial, theme_id bigint!, file_path text!, file_name text!"},
    {"theme_selected", "theme_id bigint!"},
    {"storage", "id serial, create_date tz, path text, types text, names text, status bigint"},
    {"schedule",
     "id serial, create_date tz, update_date tz, name text, trigger text, year bigint, month bigint, weekday bigint, "
     "day bigint, hour bigint, minutes bigint, seconds bigint, from_time tz, to_time tz, handler text, payload text, "
     "error text, owner_id bigint, repeat boolean, last_fire_time tz, next_fire_time tz"},
    // The runner's bookkeeping.
    {"migrations",
     "id numeric!, rank bigint, type text, version text, description text, registered_on tz, executed_on tz, "
     "checksum text, state text"},
    {"version", "version text"},
};

// The views and their columns in order.
const std::map<std::string, std::string> kViews = {
    {"view_alive_user",
     "id, create_date, update_date, username, first_name, middle_name, last_name, email, comment, image_path, "
     "role_id, token, password_hash, super_user, search, auth_method, is_deleted"},
    {"view_group", "id, create_date, update_date, name, comment, owner_id, search, users_length"},
    {"view_role", "id, create_date, update_date, name, description, role_preset, owner_id, search, author"},
    {"view_dataset",
     "id, create_date, update_date, last_update_data, name, comment, state, error_message, datasource_id, "
     "column_index, owner_id, search, count, dataset_type, local_id, internal, data_access_restriction, "
     "datasource_name, datasource_type, author"},
    {"view_datasource", "id, create_date, update_date, name, comment, plugin_name, owner_id, author"},
    {"view_filter",
     "id, create_date, update_date, owner_id, name, key, position, type, sub_type, action, default_value, "
     "has_default_value, dataset_id, view_column_id, key_column_id, order_by, order_direction, filters, "
     "custom_select, author"},
    {"view_data_restriction_rule",
     "id, create_date, update_date, name, dataset_id, filters, data_access_restriction, groups_count, users_count"},
    {"view_dataset_update_schedule",
     "id, create_date, update_date, scheduler_trigger, cron_trigger_cron_expression_with_tz_offset, "
     "time_trigger_timestamp_utc, interval_trigger_ns, last_error, next_fire_time_utc, last_fire_time_utc, "
     "has_next_fire_time, saved_timezone_offset_minutes, cron_trigger_step, enabled, from_time, until_time, state, "
     "number_of_executions, misfire_grace_time, dataset_id"},
    {"view_theme", "id, create_date, update_date, name, description, system_name, owner_id, selected, author, search"},
};

// Foreign keys: "table.name" -> delete rule.
const std::map<std::string, std::string> kForeignKeys = {
    {"app_users.fk_role_owner", "SET NULL"},
    {"role_module_access.fk_role_module_access_role", "CASCADE"},
    {"role_module_right.fk_role_rights", "CASCADE"},
    {"group.fk_group_owner", "SET NULL"},
    {"group_users.fk_group_users_group", "CASCADE"},
    {"group_users.fk_group_users_users", "CASCADE"},
    {"groups_rights.fk_groups_rights_group", "CASCADE"},
    {"users_rights.fk_users_rights_user", "CASCADE"},
    {"owners.fk_owners_owner", "CASCADE"},
    {"shared.fk_shared_owner", "SET NULL"},
    {"shared_datasets.fk_shared_datasets_shared", "CASCADE"},
    {"shared_datasets.fk_shared_datasets_dataset", "CASCADE"},
    {"user_integrator_filter.fk_user_integration_filter", "CASCADE"},
    {"datasource.fk_datasource_plugin", "NO ACTION"},
    {"datasource.fk_datasource_owner", "SET NULL"},
    {"datasource_field.fk_datasource_fields", "CASCADE"},
    {"dataset.fk_dataset_local", "SET NULL"},
    {"dataset.fk_dataset_datasource", "SET NULL"},
    {"dataset.fk_dataset_owner", "SET NULL"},
    {"dataset_field.fk_dataset_fields", "CASCADE"},
    {"dataset_join.fk_dataset_join", "CASCADE"},
    {"dataset_join_column.fk_dataset_join_join_columns", "CASCADE"},
    {"dataset_join_column.fk_dataset_join_column_column", "CASCADE"},
    {"column.fk_column_owner", "SET NULL"},
    {"column.fk_column_calculate_id", "SET NULL"},
    {"dataset_column_ref.fk_dataset_column_ref_dataset", "CASCADE"},
    {"dataset_column_ref.fk_dataset_column_ref_column", "CASCADE"},
    {"calculate_column_variable.fk_calculate_column_variable_calculate_column_id", "SET NULL"},
    {"calculate_column_variable.fk_calculate_column_variable_variable_column_id", "SET NULL"},
    {"dataset_lock.fk_dataset_lock_owner", "CASCADE"},
    {"dataset_lock.fk_dataset_lock_dataset", "NO ACTION"},
    {"dataset_segment.fk_dataset_segment_dataset", "CASCADE"},
    {"dataset_segment_column_ref.fk_dataset_segment_ref_dataset_segment", "CASCADE"},
    {"dataset_segment_column_ref.fk_dataset_segment_ref_column", "CASCADE"},
    {"filter.fk_filter_owner", "SET NULL"},
    {"filter.fk_filter_dataset", "SET NULL"},
    {"filter.fk_filter_view_column", "SET NULL"},
    {"filter.fk_filter_key_column", "SET NULL"},
    {"data_restriction_group.fk_data_restriction_group_dataset", "CASCADE"},
    {"data_restriction_group.fk_data_restriction_group_group", "CASCADE"},
    {"data_restriction_user.data_restriction_user_dataset", "CASCADE"},
    {"data_restriction_user.data_restriction_user_user", "CASCADE"},
    {"data_restriction_rule.fk_data_restriction_rule_dataset", "CASCADE"},
    {"data_restriction_rule_group.fk_data_restriction_rule_group_data_restriction_rule", "CASCADE"},
    {"data_restriction_rule_group.fk_data_restriction_rule_group_group", "CASCADE"},
    {"data_restriction_rule_user.fk_data_restriction_rule_user_data_restriction_rule", "CASCADE"},
    {"data_restriction_rule_user.fk_data_restriction_rule_user_user", "CASCADE"},
    {"dataset_update_schedule.fk_dataset_update_schedule_dataset", "NO ACTION"},
    {"dataset_update_schedule_schedules.fk_dataset_update_schedule_schedules_dataset", "CASCADE"},
    {"dataset_update_schedule_schedules.fk_dataset_update_schedule_schedules_schedule", "CASCADE"},
    {"theme.fk_theme_owner", "SET NULL"},
    {"theme_font.fk_theme_pallets", "CASCADE"},
    {"theme_selected.fk_theme_pallets", "CASCADE"},
    {"schedule.fk_schedule_owner", "SET NULL"},
};

// Every named index (constraint-backed or plain); indexes named by the database's own default
// ("<table>_pkey", "<table>_<column>_key") are not listed.
const std::set<std::string> kIndexes = {
    "app_users_role_id_index",
    "ui_user_email",
    "ui_user_username",
    "role_module_access_role_id_index",
    "role_module_access_module_name_idx",
    "role_module_right_module_name_idx",
    "group_owner_id_index",
    "group_users_users_id_index",
    "groups_rights_entity_type_group_id_index",
    "users_rights_user_id_index",
    "idx_groups_rights_access_right",
    "idx_users_rights_access_right",
    "owners_entity_type_owner_id_index",
    "shared_owner_id_index",
    "shared_module_name_idx",
    "shared_datasets_dataset_id_index",
    "datasource_owner_id_index",
    "datasource_field_datasource_id_index",
    "dataset_local_id_index",
    "dataset_datasource_id_index",
    "dataset_owner_id_index",
    "dataset_field_dataset_id_index",
    "dataset_join_dataset_id_index",
    "dataset_join_column_dataset_join_id_index",
    "dataset_join_column_column_id_index",
    "column_owner_id_index",
    "column_calculate_column_id_index",
    "dataset_column_ref_column_id_index",
    "filter_owner_id_index",
    "filter_dataset_id_index",
    "filter_view_column_id_index",
    "filter_key_column_id_index",
    "data_restriction_group_group_index",
    "data_restriction_user_user_index",
    "data_restriction_rule_dataset_id_index",
    "data_restriction_rule_group_group_index",
    "data_restriction_rule_user_user_index",
    "fk_theme_fonts",
    "schedule_owner_id_index",
    "idx_schedule_minutes",
    "idx_schedule_hour",
    "idx_schedule_day",
    "idx_schedule_weekday",
    "idx_schedule_month",
    "idx_schedule_year",
    "idx_schedule_seconds",
    "uk_dataset_lock_dataset",
    "uk_dataset_segment_name",
    "uk_data_restriction_rule_name",
    "uk_data_restriction_rule_group_group",
    "uk_data_restriction_rule_user_user",
    "uk_theme_name",
    "plugin_pkey",
    "calculation_column_pkey",
    "calculation_column_variable_pkey",
    "pk_dataset_update_schedule_schedules",
};

// Cuts at each separator and strips leading spaces, so "id serial, create_date tz" gives {"id
// serial", "create_date tz"}. Trailing spaces stay, and empty input gives an empty list. Nothing
// is quoted or escaped, so a type or default written in kTables must not hold a comma of its own.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) {
    auto b = part.find_first_not_of(' ');
    // A part made up of spaces has to be caught here, because substr with npos as its start throws
    // std::out_of_range.
    out.push_back(b == std::string::npos ? "" : part.substr(b));
  }
  return out;
}

// "name type[!][=default]" of one column as read from information_schema.
std::string describe(const std::string& name, const std::string& type, bool nullable, const std::string& def) {
  // information_schema spells the timestamp types out in full. These two are shortened to the
  // forms used in kTables; other type names pass through unchanged, so the table text must use
  // PostgreSQL's own spelling for them, such as "smallint" or "bytea".
  std::string t = type == "timestamp with time zone" ? "tz" : type == "timestamp without time zone" ? "ts" : type;
  // A sequence-filled column needs all three signs: bigint, a default starting with nextval( and
  // NOT NULL. The name of the sequence is dropped, so it is not part of the comparison. A nullable
  // bigint with such a default falls through and is written out with the whole default.
  if (t == "bigint" && def.rfind("nextval(", 0) == 0 && !nullable) return name + " serial";
  // The NOT NULL mark comes before the default: a boolean that is not nullable and defaults to
  // false, named disabled, becomes "disabled boolean!=false". That is type, "!", then "=false",
  // and not an inequality. shape_of relies on this order when it cuts the text at the first of the
  // two marks.
  std::string s = name + " " + t + (nullable ? "" : "!");
  if (!def.empty()) s += "=" + def;
  return s;
}

// Two layers are unwrapped: whether the read worked, and whether the value is SQL NULL. Both cases
// give "", so a caller can't tell a NULL from an empty text or from a column that could not be
// read.
std::string text_or_empty(const ::tools::db::Row& r, const char* col) {
  auto v = r.get_opt<std::string>(col);
  return v && *v ? **v : "";
}

// table -> its columns described as in kTables, physical order; views separately.
struct Schema {
  // Tables hold the full text from describe, views hold bare column names. Both lists are in
  // ordinal order, so comparing them also checks the position of the columns.
  std::map<std::string, std::vector<std::string>> tables, views;
  // Keyed "table.constraint", as in kForeignKeys, because PostgreSQL requires constraint names to
  // be unique within a table and not across the schema.
  std::map<std::string, std::string> fks;
  // Index names as the database reports them, default names included; it is the caller that
  // filters those out.
  std::set<std::string> indexes;
};

// Builds the picture from four catalogue queries, all limited to current_schema(), so that the
// system schemas stay out. The kinds of the relations are read first because the column query
// needs them to sort its rows into tables and views.
Schema read_schema(::tools::db::Conn& c) {
  Schema s;
  auto kinds =
      c.query(::tools::testing::test_ctx(),
              "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = current_schema()");
  EXPECT_TRUE(kinds) << kinds.error().what();
  std::map<std::string, bool> is_view;
  // information_schema.columns lists the columns of views next to those of tables without saying
  // which is which, so this map has to be filled before the column rows are walked.
  for (const auto& r : kinds->rows) is_view[text_or_empty(r, "table_name")] = text_or_empty(r, "table_type") == "VIEW";
  // The ORDER BY on ordinal_position matters: rows are appended as they arrive, and SQL promises
  // no order without it, while the comparisons with kTables and kViews depend on order.
  auto cols =
      c.query(::tools::testing::test_ctx(),
              "SELECT table_name, column_name, data_type, is_nullable, column_default FROM information_schema.columns "
              "WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position");
  EXPECT_TRUE(cols) << cols.error().what();
  for (const auto& r : cols->rows) {
    std::string table = text_or_empty(r, "table_name");
    if (is_view[table]) {
      // Types and defaults of view columns are left out, in line with kViews, which lists names
      // alone.
      s.views[table].push_back(text_or_empty(r, "column_name"));
    } else {
      s.tables[table].push_back(describe(text_or_empty(r, "column_name"), text_or_empty(r, "data_type"),
                                         text_or_empty(r, "is_nullable") == "YES", text_or_empty(r, "column_default")));
    }
  }
  // The join goes by constraint name and schema, without the table. fk_theme_pallets exists on
  // both theme_font and theme_selected, so it comes back as 2 x 2 = 4 rows, two for each key.
  // Assigning into the map folds them into one entry per table, and as both rules are CASCADE, the
  // order of the rows makes no difference.
  auto fks =
      c.query(::tools::testing::test_ctx(),
              "SELECT tc.table_name, tc.constraint_name, rc.delete_rule FROM information_schema.table_constraints tc "
              "JOIN information_schema.referential_constraints rc ON rc.constraint_name = tc.constraint_name "
              "AND rc.constraint_schema = tc.constraint_schema "
              "WHERE tc.constraint_type = 'FOREIGN KEY' AND tc.table_schema = current_schema()");
  EXPECT_TRUE(fks) << fks.error().what();
  for (const auto& r : fks->rows) {
    std::string key = text_or_empty(r, "table_name") + "." + text_or_empty(r, "constraint_name");
    // A constraint name shared by two tables joins both rule rows; keep each table's own only once.
    s.fks[key] = text_or_empty(r, "delete_rule");
  }
  // pg_indexes also lists the indexes that back primary keys and unique constraints, which is why
  // kIndexes can hold names such as plugin_pkey beside plain indexes.
  auto idx =
      c.query(::tools::testing::test_ctx(), "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()");
  EXPECT_TRUE(idx) << idx.error().what();
  for (const auto& r : idx->rows) s.indexes.insert(text_or_empty(r, "indexname"));
  return s;
}

// Turns a list into one line, so a failed comparison prints both sides as readable text. With
// split it also evens out the spacing of the expected text. An empty list gives "", which is how a
// missing table or view appears in the comparisons.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own pg_, connection
// and empty log, and no test sees the schema left by another. The helpers below act on that one
// connection, and what the runners report is gathered in log_.
class ManagerMigrations : public ::testing::Test {
 protected:
  // Makes a new runner for each call, bound to one target version; nothing about earlier runs is
  // kept in the fixture, so a later runner has to learn the state from the database. The callback
  // captures this and appends to log_, so a runner must not outlive the fixture.
  std::unique_ptr<migrations::Runner> runner(std::string_view target) {
    auto r = mm::new_runner(*conn_, target, deps_, [this](const std::string& line) { log_.push_back(line); });
    EXPECT_TRUE(r) << r.error().what();
    // The result owns the runner through a unique_ptr, which can't be copied, so it is moved out
    // to the caller.
    return std::move(*r);
  }
  // Brings the database up to the target and no further, which lets the round-trip test climb one
  // version at a time. ASSERT_TRUE returns from this helper alone, so after a failure the test
  // body carries on with its next statement.
  void migrate(std::string_view target) {
    auto done = runner(target)->migrate(::tools::testing::test_ctx());
    ASSERT_TRUE(done) << done.error().what();
  }
  void downgrade(std::string_view target) {
    auto done = runner(target)->downgrade(::tools::testing::test_ctx());
    ASSERT_TRUE(done) << done.error().what();
  }
  // Reads the version stored in the database, not the target of a runner. The query has no WHERE
  // or ORDER BY, so it counts on the version table holding a single row, which
  // EmptyDatabaseToBuildVersion checks.
  std::string saved() {
    auto r = conn_->query_row(::tools::testing::test_ctx(), "SELECT version FROM version");
    EXPECT_TRUE(r) << r.error().what();
    return r ? text_or_empty(*r, "version") : "";
  }

  ::tools::testing::PgDatabase pg_;
  // Must be declared after pg_, because members are initialised in order of declaration and this
  // one calls pg_.connect(). Destruction runs the other way round, so the connection is closed
  // before pg_ goes.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_ = pg_.connect();
  // Made from a default-constructed Config. The same value goes to new_runner and to mm::all, so
  // the list the tests compare with is built from the same dependencies as the runner.
  mm::data::FieldEncryptionDeps deps_ = mm::data::field_encryption_deps(manager::config::Config{});
  std::vector<std::string> log_;
};

// Runs the whole list on an empty database, compares each bookkeeping row with the list entry at
// the same position, then migrates a second time to show that a repeated run changes nothing.
TEST_F(ManagerMigrations, EmptyDatabaseToBuildVersion) {
  migrate("1.7.0.1");
  // The id column is numeric, so it is cast to bigint to be read as an int64. Ordering by rank
  // puts the rows in the order of the list, which the loop below needs to pair them by index.
  auto rows = conn_->query(
      ::tools::testing::test_ctx(),
      "SELECT id::bigint AS id, rank, type, version, description, state, checksum, executed_on IS NOT NULL AS ran, "
      "registered_on IS NOT NULL AS registered FROM migrations ORDER BY rank");
  ASSERT_TRUE(rows) << rows.error().what();
  auto list = mm::all(deps_);
  // Both sizes are asserted, not just expected, because the loop uses one index for the list and
  // the rows. Adding a migration means raising this 61 along with the row counts further down and
  // in the round-trip test.
  ASSERT_EQ(list.size(), 61u);
  ASSERT_EQ(rows->rows.size(), 61u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& r = rows->rows[i];
    const auto& m = list[i];
    // The first entry of the list is stored as the baseline and the others as versioned. The word
    // is also part of the hashed id, so an entry of the wrong kind would fail on both columns.
    std::string kind = i == 0 ? "baseline" : "versioned";
    // Ranks start at 1 while the index starts at 0: the baseline at i = 0 has rank 1 and the last
    // entry at i = 60 has rank 61.
    EXPECT_EQ(*r.get<std::int64_t>("rank"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(text_or_empty(r, "type"), kind);
    EXPECT_EQ(text_or_empty(r, "version"), m.version);
    EXPECT_EQ(*r.get<std::int64_t>("id"), migrations::fnv1a32(kind + m.version)) << m.version;
    EXPECT_EQ(text_or_empty(r, "description"), m.description);
    EXPECT_EQ(text_or_empty(r, "state"), "success") << m.version;
    // Passes for a NULL checksum as well as for an empty one, since text_or_empty gives "" for
    // both.
    EXPECT_EQ(text_or_empty(r, "checksum"), "");
    EXPECT_TRUE(*r.get<bool>("ran"));
    EXPECT_TRUE(*r.get<bool>("registered"));
  }
  // The loop compares the rows with the list, so a wrong list would agree with itself. These fixed
  // positions tie its start, one entry in the middle and its end to known versions.
  EXPECT_EQ(list[0].version, "1.0.0.0");
  EXPECT_EQ(list[0].description, "initial migration");
  EXPECT_EQ(list[14].version, "1.0.7.3");
  EXPECT_EQ(list[60].version, "1.7.0.1");
  // The stored id of 1.0.7.3 is the hash of "versioned1.0.7.3".
  EXPECT_EQ(*rows->rows[14].get<std::int64_t>("id"), migrations::fnv1a32("versioned1.0.7.3"));
  EXPECT_EQ(saved(), "1.7.0.1");
  // The table keeps the current version and not a history: after 61 migrations there is still one
  // row.
  auto version_rows = conn_->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM version");
  EXPECT_EQ(*version_rows->get<std::int64_t>("n"), 1);
  // Asks a new runner how the database stands against its target. Fulfilled is the answer once
  // everything up to that target has run; the downgrade tests see Forthcoming while some
  // migrations are still to be run.
  auto answer = runner("1.7.0.1")->check(::tools::testing::test_ctx());
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ(*answer, migrations::Fulfilment::Fulfilled);

  // A second run stores and runs nothing.
  log_.clear();
  migrate("1.7.0.1");
  // The log was emptied before the second run, so an "Executing" line here could only come from a
  // migration being run again.
  for (const auto& l : log_) EXPECT_EQ(l.find("Executing"), std::string::npos) << l;
  // The loop above would also pass with no log lines at all, so the closing message is checked
  // too, to show that the second run got to its end.
  EXPECT_NE(log_.back().find("Migrations completed, current repository version is up to date"), std::string::npos);
  // The highest rank is read beside the count, because rows that were removed and stored anew
  // under higher ranks would leave the count at 61.
  auto again = conn_->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n, max(rank) AS r FROM migrations");
  EXPECT_EQ(*again->get<std::int64_t>("n"), 61);
  EXPECT_EQ(*again->get<std::int64_t>("r"), 61);
}

// Compares in both directions: what the constants list must exist with the same description, and
// what exists must be listed. A migration that changes the final schema therefore needs a matching
// change in the constants above.
TEST_F(ManagerMigrations, SchemaMatchesTheDocumentedTables) {
  migrate("1.7.0.1");
  Schema s = read_schema(*conn_);
  std::set<std::string> want_tables, have_tables;
  for (const auto& [t, cols] : kTables) {
    want_tables.insert(t);
    // Indexing s.tables with a missing name adds an empty entry, so a missing table fails on this
    // line with "" on the actual side.
    EXPECT_EQ(joined(s.tables[t]), joined(split(cols, ','))) << "table " << t;
  }
  // Built after the loop, when absent tables have already been added as empty entries, so the set
  // comparison that follows serves to find tables that kTables does not list.
  for (const auto& [t, cols] : s.tables) have_tables.insert(t);
  EXPECT_EQ(joined({have_tables.begin(), have_tables.end()}), joined({want_tables.begin(), want_tables.end()}));

  std::set<std::string> want_views, have_views;
  for (const auto& [v, cols] : kViews) {
    want_views.insert(v);
    // As with the tables, a missing view fails here through its empty column list, and the set
    // comparison further down finds the extra ones.
    EXPECT_EQ(joined(s.views[v]), joined(split(cols, ','))) << "view " << v;
  }
  for (const auto& [v, cols] : s.views) have_views.insert(v);
  EXPECT_EQ(joined({have_views.begin(), have_views.end()}), joined({want_views.begin(), want_views.end()}));

  // A foreign key that is absent reads as "", which equals none of the listed delete rules, so
  // this loop reports both missing keys and wrong rules. The next loop looks for keys that are not
  // listed.
  for (const auto& [k, rule] : kForeignKeys) EXPECT_EQ(s.fks[k], rule) << "foreign key " << k;
  for (const auto& [k, rule] : s.fks) EXPECT_TRUE(kForeignKeys.count(k)) << "unexpected foreign key " << k;

  std::set<std::string> named;
  // A default primary key name is skipped unless kIndexes lists it. theme_pkey, for example, would
  // be dropped, while plugin_pkey is kept and checked, since the table is now called plugin_ref
  // and the name no longer follows from it.
  for (const auto& i : s.indexes) {
    // A table created under the name of one renamed before it gets "<name>_pkey1".
    bool default_name = (i.ends_with("_pkey") || i.ends_with("_pkey1")) && !kIndexes.count(i);
    // This is the one name of the "<table>_<column>_key" form that is let through. Another index
    // named that way would be reported as unexpected until it is added here or to kIndexes.
    if (i == "shared_hash_key") default_name = true;
    if (!default_name) named.insert(i);
  }
  for (const auto& i : kIndexes) EXPECT_TRUE(named.count(i)) << "missing index " << i;
  for (const auto& i : named) EXPECT_TRUE(kIndexes.count(i)) << "unexpected index " << i;
  // Each table's primary key, under the database's default name where none is given.
  for (const char* pk : {"app_users_pkey", "group_users_pkey", "owners_pkey", "dataset_lock_pkey",
                         "theme_selected_pkey", "migrations_pkey"}) {
    // Looked up in s.indexes and not in named, because the loop above has just filtered these
    // default names out.
    EXPECT_TRUE(s.indexes.count(pk)) << pk;
  }
}

using Shape = std::map<std::string, std::set<std::string>>;

// Tables and views with their column names and types, position and defaults aside.
Shape shape_of(::tools::db::Conn& c) {
  Schema s = read_schema(c);
  Shape out;
  for (auto& [t, cols] : s.tables) {
    // Cuts at the first "!" or "=", so "name text!" becomes "name text" and "status boolean=false"
    // becomes "status boolean". Text without either mark is kept whole, as substr accepts npos as
    // a length. NOT NULL is therefore ignored here as well as defaults, and the set drops the
    // order.
    for (auto& col : cols) out[t].insert(col.substr(0, col.find_first_of("!=")));
  }
  // The prefix keeps views apart from tables in the shared map, and it is the key under which
  // view_filter is erased in the round-trip test. Views contribute names without types.
  for (auto& [v, cols] : s.views) out["view " + v] = {cols.begin(), cols.end()};
  return out;
}

// Walks the union of both key sets, so a table found on one side alone is reported too, as in
// "role: [missing] vs [id serial, name text]". Equal shapes give "", which is what the caller
// compares with.
std::string diff(const Shape& a, const Shape& b) {
  std::string d;
  std::set<std::string> keys;
  for (auto& [k, v] : a) keys.insert(k);
  for (auto& [k, v] : b) keys.insert(k);
  for (const auto& k : keys) {
    auto ia = a.find(k);
    auto ib = b.find(k);
    if (ia == a.end() || ib == b.end() || ia->second != ib->second) {
      d += k + ": [" + (ia == a.end() ? "missing" : joined({ia->second.begin(), ia->second.end()})) + "] vs [" +
           (ib == b.end() ? "missing" : joined({ib->second.begin(), ib->second.end()})) + "]\n";
    }
  }
  return d;
}

// Each version on the way down and again on the way up has the same tables and columns (an undo may add
// a column back at another position), and the end state is the documented one.
TEST_F(ManagerMigrations, DowngradeToEveryVersionAndBack) {
  migrate("1.7.0.1");
  // The full schema before any undo, kept as the reference for the end of the climb.
  Schema top = read_schema(*conn_);
  auto list = mm::all(deps_);
  std::map<std::string, Shape> down;
  // With 61 entries, i runs from 60 down to 1 and the target is the entry below it, which makes 60
  // steps of one version each. Stopping at 1 leaves the baseline applied and keeps the unsigned
  // index from passing zero.
  for (std::size_t i = list.size() - 1; i >= 1; --i) {
    SCOPED_TRACE("down to " + list[i - 1].version);
    downgrade(list[i - 1].version);
    EXPECT_EQ(saved(), list[i - 1].version);
    // Stored by version, so the climb can look up what the database looked like at the same
    // version on the way down.
    down[list[i - 1].version] = shape_of(*conn_);
  }
  // At this point just the baseline is left, so a runner aimed at the top has migrations to run.
  EXPECT_EQ(*runner("1.7.0.1")->check(::tools::testing::test_ctx()), migrations::Fulfilment::Forthcoming);
  // At the start of step i the database stands at entry i - 1. Its shape is compared first and the
  // next migration is run afterwards; swapping the two would compare one version with the shape of
  // another. The top version has no comparison in this loop and is checked in full below.
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::string& at = list[i - 1].version;
    Shape up = shape_of(*conn_);
    // 1.5.0.5 has no undo: on the way down view_filter keeps the form that undoing 1.6.0.1 left.
    if (at == "1.5.0.5" || at == "1.5.0.6") {
      up.erase("view view_filter");
      down[at].erase("view view_filter");
    }
    // Comparing the text of the difference with "" makes a failure print the relations that differ
    // instead of two whole schemas.
    EXPECT_EQ(diff(up, down[at]), "") << "at " << at;
    migrate(list[i].version);
    EXPECT_EQ(saved(), list[i].version);
  }
  Schema again = read_schema(*conn_);
  // Views, foreign keys and indexes are compared whole, including the order of view columns, the
  // delete rules and default index names, none of which shape_of or diff looks at.
  EXPECT_EQ(again.views, top.views);
  EXPECT_EQ(again.fks, top.fks);
  EXPECT_EQ(again.indexes, top.indexes);
  // Stricter than the comparisons during the climb: position, NOT NULL and defaults count here
  // too, as the lists come straight from read_schema.
  for (const auto& [t, cols] : top.tables) EXPECT_EQ(joined(again.tables[t]), joined(cols)) << t;
  auto states =
      conn_->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM migrations WHERE state = 'success'");
  // Running an undone migration again must bring its row back to success without leaving a second
  // successful row, so the number is the same as after the first migrate.
  EXPECT_EQ(*states->get<std::int64_t>("n"), 61);
  EXPECT_EQ(*runner("1.7.0.1")->check(::tools::testing::test_ctx()), migrations::Fulfilment::Fulfilled);
}

// Uses one downgrade across several versions, unlike the single steps of the round trip, and reads
// the order of the undo steps from the log.
TEST_F(ManagerMigrations, DowngradeUndoesTheVersionsAboveTheTargetHighestFirst) {
  migrate("1.7.0.1");
  log_.clear();
  downgrade("1.5.0.4");
  std::vector<std::string> undone;
  const std::string mark = "Downgrading versioned migration: version ";
  for (const auto& l : log_) {
    auto p = l.find(mark);
    if (p != std::string::npos) undone.push_back(l.substr(p + mark.size(), l.find(". State") - p - mark.size()));
  }
  EXPECT_EQ(joined(undone), "1.7.0.1, 1.6.0.1, 1.5.0.6, 1.5.0.5");
  EXPECT_EQ(saved(), "1.5.0.4");
  // The log shows that the steps were announced; the absent column shows that the schema was
  // really taken back. role.redirect_link is part of the schema at 1.7.0.1.
  auto col = conn_->query_row(
      ::tools::testing::test_ctx(),
      "SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'role' AND column_name = "
      "'redirect_link'");
  EXPECT_EQ(*col->get<std::int64_t>("n"), 0);
  EXPECT_EQ(*runner("1.7.0.1")->check(::tools::testing::test_ctx()), migrations::Fulfilment::Forthcoming);

  // At or above the saved version nothing is undone; a migrate runs the undone ones again.
  log_.clear();
  // The target now lies above the saved 1.5.0.4. A downgrade never climbs, so it must leave the
  // saved version alone instead of setting it to 1.6.0.1.
  downgrade("1.6.0.1");
  for (const auto& l : log_) EXPECT_EQ(l.find("Downgrading"), std::string::npos) << l;
  EXPECT_EQ(saved(), "1.5.0.4");
  migrate("1.7.0.1");
  EXPECT_EQ(saved(), "1.7.0.1");
  EXPECT_EQ(*runner("1.7.0.1")->check(::tools::testing::test_ctx()), migrations::Fulfilment::Fulfilled);

  // Below a whole release: everything of 1.5 goes, the saved version falls to the last 1.4 one.
  downgrade("1.5.0.0");
  // What is saved is the highest version still applied, not the target that was asked for, so no
  // row claims 1.5.0.0.
  EXPECT_EQ(saved(), "1.4.0.2");
}

// The views over live users and the uniqueness of names among live users.
TEST_F(ManagerMigrations, ViewsCountAndNameLiveUsersOnly) {
  migrate("1.7.0.1");
  // Bob, user 2, is marked deleted but still belongs to group 10 and owns the filter, the theme
  // and dataset 31, so the views meet a deleted user in each of those roles. Ids are given
  // outright to let the queries below name their rows, and the NULL names test how an author is
  // put together.
  ASSERT_TRUE(conn_->exec_script(::tools::testing::test_ctx(), R"sql(
INSERT INTO app_users (id, username, first_name, last_name, middle_name, email) VALUES
  (1, 'ann', 'Ann', 'Lee', NULL, 'ann@x'), (2, 'bob', 'Bob', 'Doe', 'J', NULL), (3, 'cid', 'Cid', NULL, NULL, NULL);
UPDATE app_users SET is_deleted = true WHERE id = 2;
INSERT INTO "group" (id, name, owner_id) VALUES (10, 'g', 1), (11, 'empty', NULL);
INSERT INTO group_users (group_id, users_id) VALUES (10, 1), (10, 2);
INSERT INTO role (id, name, owner_id, redirect_link) VALUES (5, 'r', 1, '/x');
INSERT INTO filter (id, name, owner_id) VALUES (7, 'f', 2);
INSERT INTO theme (id, name, system_name, description, owner_id) VALUES (8, 'T', 'sys', 'd ', 2);
INSERT INTO theme_selected (theme_id) VALUES (8);
INSERT INTO datasource (id, name, owner_id) VALUES (20, 'src', 1);
INSERT INTO dataset (id, name, datasource_id, owner_id) VALUES (30, 'ds', 20, 3), (31, 'lonely', NULL, 2);
)sql"));
  // One query that yields a single value, and that value as text.
  struct Case {
    const char* sql;
    const char* want;
  };
  // Three users less Bob leave 2 alive, and group 10 counts 1 of its 2 members. An author reads
  // last, first, middle name, with NULL parts leaving no gap. Bob is blank as author of the
  // filter, yet view_theme still names him. The theme's search text is "sys" + "d " + "T" + "Doe
  // Bob J". Dataset 31 gives "null" because its author is an empty text; a NULL author would make
  // the whole concatenation NULL.
  for (const auto& c : std::vector<Case>{
           {"SELECT count(*) FROM view_alive_user", "2"},
           {"SELECT users_length FROM view_group WHERE id = 10", "1"},
           {"SELECT users_length FROM view_group WHERE id = 11", "0"},
           {"SELECT author FROM view_role WHERE id = 5", "Lee Ann"},
           {"SELECT author FROM view_filter WHERE id = 7", ""},
           {"SELECT author FROM view_theme WHERE id = 8", "Doe Bob J"},
           {"SELECT search FROM view_theme WHERE id = 8", "sysd TDoe Bob J"},
           {"SELECT selected FROM view_theme WHERE id = 8", "true"},
           {"SELECT author FROM view_datasource WHERE id = 20", "Lee Ann"},
           {"SELECT author || '|' || datasource_name FROM view_dataset WHERE id = 30", "Cid|src"},
           {"SELECT coalesce(datasource_name, 'null') || author FROM view_dataset WHERE id = 31", "null"},
           {"SELECT data_access_restriction FROM view_dataset WHERE id = 30", "allow-all"},
       }) {
    auto r = conn_->query_row(::tools::testing::test_ctx(), c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().what();
    // Going through to_text lets counts, booleans and strings share one table of expected values.
    EXPECT_EQ((*r)[0].to_text(), c.want) << c.sql;
  }
  // A deleted user's name may be taken again; two live users may not share one; null e-mails never collide.
  EXPECT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO app_users (id, username, email) VALUES (4, 'bob', NULL), (5, 'eve', NULL)"));
  // The id is new, so the clash can only be with the live user 1, who holds this username.
  auto dup = conn_->exec(::tools::testing::test_ctx(), "INSERT INTO app_users (id, username) VALUES (6, 'ann')");
  ASSERT_FALSE(dup);
  // Any failed statement would give an error, so its kind is checked to make sure the unique index
  // refused the row.
  EXPECT_TRUE(tools::db::find_db_error(dup.error())->unique_violation());
  // Both id and username are new here, which leaves the e-mail of user 1 as the reason for the
  // refusal.
  EXPECT_FALSE(conn_->exec(::tools::testing::test_ctx(),
                           "INSERT INTO app_users (id, username, email) VALUES (7, 'dan', 'ann@x')"));
  // A dataset named by a lock cannot be deleted; deleting its data source leaves it without one.
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(), "INSERT INTO dataset_lock (owner_id, dataset_id) VALUES (1, 30)"));
  // fk_dataset_lock_dataset has the rule NO ACTION, so the lock row blocks the delete. Dataset 30
  // must survive this step, as the checks below read it.
  EXPECT_FALSE(conn_->exec(::tools::testing::test_ctx(), "DELETE FROM dataset WHERE id = 30"));
  // fk_dataset_datasource has the rule SET NULL: the delete goes through and clears the reference
  // in dataset 30, where CASCADE would have removed the dataset as well.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "DELETE FROM datasource WHERE id = 20"));
  auto orphan = conn_->query_row(::tools::testing::test_ctx(), "SELECT datasource_id FROM dataset WHERE id = 30");
  EXPECT_TRUE((*orphan)[0].is_null());
}

// Calls new_runner directly, since the fixture's helper expects success and unwraps the result.
// The bad target is refused while the runner is being made, before there is anything to call
// migrate on.
TEST_F(ManagerMigrations, TargetThatDoesNotParse) {
  auto r = mm::new_runner(*conn_, "latest", deps_);
  ASSERT_FALSE(r);
  // The whole message is compared, prefix included, so a change of its wording has to be made here
  // too.
  EXPECT_EQ(r.error().what(), "provideDBMigrationManager: version parse failed");
}

}  // namespace
