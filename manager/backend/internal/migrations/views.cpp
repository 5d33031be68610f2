/*
 * Holds the text of CREATE VIEW statements, several per view where its shape changed between
 * versions. They are plain CREATE VIEW, so a view of the same name has to be dropped before one
 * runs. The forms that join view_alive_user need that view to exist first, and PostgreSQL refuses
 * to drop it while they depend on it. No text ends in a semicolon, so a script that joins several
 * must add its own. Applied migrations rely on these texts, so a new shape calls for a new
 * constant rather than an edit.
 */
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

// concat_ws skips nulls, so last name Smith, first name Ann and a null middle name give "Smith
// Ann", and a dataset without an owner gives an empty author, not null. datasource_type is read
// from dataset_local, so it is null for a dataset with no local row even if it has a data source.
const char* const kViewDatasetFirst =
    R"sql(CREATE VIEW view_dataset AS SELECT d.id, d.create_date, d.update_date, d.last_update_data, d.name, d.comment, d.state, d.error_message, d.datasource_id, d.column_index, d.owner_id, d.search, d."count", d.dataset_type, d.local_id, ds.name AS datasource_name, dl.plugin_name AS datasource_type, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM dataset d
  LEFT JOIN datasource ds ON ds.id = d.datasource_id
  LEFT JOIN app_users u ON u.id = d.owner_id
  LEFT JOIN dataset_local dl ON dl.id = d.local_id)sql";
// The new column sits before datasource_name, which shifts the later ones. PostgreSQL's CREATE OR
// REPLACE VIEW can only append columns, so moving between these forms takes a drop and a create.
const char* const kViewDatasetInternal =
    R"sql(CREATE VIEW view_dataset AS SELECT d.id, d.create_date, d.update_date, d.last_update_data, d.name, d.comment, d.state, d.error_message, d.datasource_id, d.column_index, d.owner_id, d.search, d."count", d.dataset_type, d.local_id, d.internal, ds.name AS datasource_name, dl.plugin_name AS datasource_type, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM dataset d
  LEFT JOIN datasource ds ON ds.id = d.datasource_id
  LEFT JOIN app_users u ON u.id = d.owner_id
  LEFT JOIN dataset_local dl ON dl.id = d.local_id)sql";
// The left join keeps a dataset whose owner is marked deleted; only its author becomes empty.
const char* const kViewDatasetInternalAlive =
    R"sql(CREATE VIEW view_dataset AS SELECT d.id, d.create_date, d.update_date, d.last_update_data, d.name, d.comment, d.state, d.error_message, d.datasource_id, d.column_index, d.owner_id, d.search, d."count", d.dataset_type, d.local_id, d.internal, ds.name AS datasource_name, dl.plugin_name AS datasource_type, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM dataset d
  LEFT JOIN datasource ds ON ds.id = d.datasource_id
  LEFT JOIN view_alive_user u ON u.id = d.owner_id
  LEFT JOIN dataset_local dl ON dl.id = d.local_id)sql";
// Supplies every column that ViewDataset::columns names; the earlier forms lack at least
// data_access_restriction.
const char* const kViewDataset =
    R"sql(CREATE VIEW view_dataset AS SELECT d.id, d.create_date, d.update_date, d.last_update_data, d.name, d.comment, d.state, d.error_message, d.datasource_id, d.column_index, d.owner_id, d.search, d."count", d.dataset_type, d.local_id, d.internal, d.data_access_restriction, ds.name AS datasource_name, dl.plugin_name AS datasource_type, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM dataset d
  LEFT JOIN datasource ds ON ds.id = d.datasource_id
  LEFT JOIN view_alive_user u ON u.id = d.owner_id
  LEFT JOIN dataset_local dl ON dl.id = d.local_id)sql";
// Counting gu.users_id instead of * makes an empty group show 0: its single joined row has a null
// there, which count skips. "group" is quoted because it is a reserved word.
const char* const kViewGroupCounted =
    R"sql(CREATE VIEW view_group AS SELECT g.id, g.create_date, g.update_date, g.name, g.comment, g.owner_id, g.search, count(gu.users_id) AS users_length
  FROM "group" g
  LEFT JOIN group_users gu ON gu.group_id = g.id
  GROUP BY g.id, g.create_date, g.update_date, g.name, g.comment, g.owner_id, g.search)sql";
// Counts u.id, not gu.users_id: with three members of whom one is deleted, three rows are joined,
// one has a null u.id, and the result is 2.
const char* const kViewGroup =
    R"sql(CREATE VIEW view_group AS SELECT g.id, g.create_date, g.update_date, g.name, g.comment, g.owner_id, g.search, count(u.id) AS users_length
  FROM "group" g
  LEFT JOIN group_users gu ON gu.group_id = g.id
  LEFT JOIN view_alive_user u ON u.id = gu.users_id
  GROUP BY g.id, g.create_date, g.update_date, g.name, g.comment, g.owner_id, g.search)sql";
// The two joins multiply each other: 2 groups and 3 users give 6 rows per rule, and DISTINCT
// brings the counts back to 2 and 3. Grouping by r.id alone works in PostgreSQL only while id is
// the primary key, which determines the other r columns.
const char* const kViewRuleCounted =
    R"sql(CREATE VIEW view_data_restriction_rule AS SELECT r.id, r.create_date, r.update_date, r.name, r.dataset_id, r.filters, r.data_access_restriction, count(DISTINCT rg.group_id) AS groups_count, count(DISTINCT ru.user_id) AS users_count
  FROM data_restriction_rule r
  LEFT JOIN data_restriction_rule_group rg ON rg.data_restriction_rule_id = r.id
  LEFT JOIN data_restriction_rule_user ru ON ru.data_restriction_rule_id = r.id 
  GROUP BY r.id)sql";
// A deleted user yields a null u.id, which the distinct count ignores, while the rule itself stays
// listed.
const char* const kViewRule =
    R"sql(CREATE VIEW view_data_restriction_rule AS SELECT r.id, r.create_date, r.update_date, r.name, r.dataset_id, r.filters, r.data_access_restriction, count(DISTINCT rg.group_id) AS groups_count, count(DISTINCT u.id) AS users_count
  FROM data_restriction_rule r
  LEFT JOIN data_restriction_rule_group rg ON rg.data_restriction_rule_id = r.id
  LEFT JOIN data_restriction_rule_user ru ON ru.data_restriction_rule_id = r.id
  LEFT JOIN view_alive_user u ON u.id = ru.user_id
  GROUP BY r.id)sql";
// PostgreSQL expands the * when the view is created, so a column added to app_users later stays
// invisible here until the view is rebuilt. A null is_deleted fails the comparison and hides the
// user as well.
const char* const kViewAliveUser =
    R"sql(CREATE VIEW view_alive_user AS SELECT *
  FROM app_users
  WHERE is_deleted = false)sql";
// COALESCE turns the null username of a missing owner into an empty string, matching what
// concat_ws yields in the other forms.
const char* const kViewDatasourceUsername =
    R"sql(CREATE VIEW view_datasource AS SELECT d.id, d.create_date, d.update_date, d.name, d.comment, d.plugin_name, d.owner_id, COALESCE(u.username, '') AS author
  FROM datasource d
  LEFT JOIN app_users u ON u.id = d.owner_id)sql";
// Same columns in the same order as the username form; only the author expression differs.
const char* const kViewDatasourceNames =
    R"sql(CREATE VIEW view_datasource AS SELECT d.id, d.create_date, d.update_date, d.name, d.comment, d.plugin_name, d.owner_id, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM datasource d
  LEFT JOIN app_users u ON u.id = d.owner_id)sql";
const char* const kViewDatasource =
    R"sql(CREATE VIEW view_datasource AS SELECT d.id, d.create_date, d.update_date, d.name, d.comment, d.plugin_name, d.owner_id, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM datasource d
  LEFT JOIN view_alive_user u ON u.id = d.owner_id)sql";
// f.* is fixed at creation, so this one text gives different columns depending on which columns
// filter has when it runs.
const char* const kViewFilterAll =
    R"sql(CREATE VIEW view_filter AS SELECT f.*, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM filter f
  LEFT JOIN view_alive_user u ON u.id = f.owner_id)sql";
// Naming the columns keeps the view's shape independent of later additions to filter, but each
// one, has_default_value included, must exist when this runs.
const char* const kViewFilter =
    R"sql(CREATE VIEW view_filter AS SELECT f.id, f.create_date, f.update_date, f.owner_id, f.name, f.key, f.position, f.type, f.sub_type, f.action, f.default_value, f.has_default_value, f.dataset_id, f.view_column_id, f.key_column_id, f.order_by, f.order_direction, f.filters, f.custom_select, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM filter f
  LEFT JOIN view_alive_user u ON u.id = f.owner_id)sql";
// Can be created while filter has no has_default_value. PostgreSQL will not drop a column that a
// view reads, so this form also permits dropping it.
const char* const kViewFilterWithoutDefault =
    R"sql(CREATE VIEW view_filter AS SELECT f.id, f.create_date, f.update_date, f.owner_id, f.name, f.key, f.position, f.type, f.sub_type, f.action, f.default_value, f.dataset_id, f.view_column_id, f.key_column_id, f.order_by, f.order_direction, f.filters, f.custom_select, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM filter f
  LEFT JOIN view_alive_user u ON u.id = f.owner_id)sql";
// A column added to role must be named here in a new form before readers of the view see it.
const char* const kViewRole =
    R"sql(CREATE VIEW view_role AS SELECT r.id, r.create_date, r.update_date, r.name, r.description, r.role_preset, r.owner_id, r.search, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM role r
  LEFT JOIN view_alive_user u ON u.id = r.owner_id)sql";
// selected is true when theme_selected holds a row for the theme. A second row for the same theme
// would list it twice. The author comes from app_users directly, so a deleted owner's name still
// shows.
const char* const kViewThemeFirst =
    R"sql(CREATE VIEW view_theme AS SELECT t.id, t.create_date, t.update_date, t.name, t.description, t.system_name, t.owner_id, (ts.theme_id IS NOT NULL) AS selected, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author
  FROM theme t
  LEFT JOIN theme_selected ts ON ts.theme_id = t.id
  LEFT JOIN app_users u ON u.id = t.owner_id)sql";
// search joins system name, description, name and author with no separator: "dark", "Night",
// "Dark", "Ann" become "darkNightDarkAnn"; concat treats nulls as empty. A select list cannot
// refer to its own alias, so the author expression is repeated and both copies must change
// together.
const char* const kViewTheme =
    R"sql(CREATE VIEW view_theme AS SELECT t.id, t.create_date, t.update_date, t.name, t.description, t.system_name, t.owner_id, (ts.theme_id IS NOT NULL) AS selected, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)) AS author, trim(concat(t.system_name, t.description, t.name, trim(concat_ws(' ', u.last_name, u.first_name, u.middle_name)))) AS search
  FROM theme t
  LEFT JOIN theme_selected ts ON ts.theme_id = t.id
  LEFT JOIN app_users u ON u.id = t.owner_id)sql";

}  // namespace manager::internal::migrations
