#pragma once
// The forms of the metadata views that more than one migration creates (forward or when undoing).

namespace manager::internal::migrations {

// view_dataset as 1.0.4.6 left it: no `internal`, author over app_users
extern const char* const kViewDatasetFirst;
// view_dataset with `internal`, author over app_users (1.0.12.3)
extern const char* const kViewDatasetInternal;
// view_dataset with `internal`, author over live users (1.0.13.1)
extern const char* const kViewDatasetInternalAlive;
// view_dataset with `internal` and `data_access_restriction` (1.0.13.4)
extern const char* const kViewDataset;
// view_group counting every group_users row (1.0.4.4)
extern const char* const kViewGroupCounted;
// view_group counting live members only (1.0.13.1)
extern const char* const kViewGroup;
// view_data_restriction_rule counting distinct rule users (1.0.5.1)
extern const char* const kViewRuleCounted;
// view_data_restriction_rule counting live rule users only (1.0.13.1)
extern const char* const kViewRule;
// view_alive_user: the users not marked deleted (1.0.13.1)
extern const char* const kViewAliveUser;
// view_datasource with the owner's user name as author (1.0.13.8)
extern const char* const kViewDatasourceUsername;
// view_datasource with the owner's names from app_users (1.0.14.5)
extern const char* const kViewDatasourceNames;
// view_datasource with the owner's names from live users (1.0.14.6)
extern const char* const kViewDatasource;
// view_filter over every current column of filter, then author (1.0.14.7, 1.5.0.5)
extern const char* const kViewFilterAll;
// view_filter with the explicit column list (1.6.0.1)
extern const char* const kViewFilter;
// view_filter's explicit list without has_default_value
extern const char* const kViewFilterWithoutDefault;
// view_role: the role columns as of 1.0.14.8, then author
extern const char* const kViewRole;
// view_theme without search (1.1.2.1)
extern const char* const kViewThemeFirst;
// view_theme with search (1.1.2.2)
extern const char* const kViewTheme;

}  // namespace manager::internal::migrations
