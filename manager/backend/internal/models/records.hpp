/*
 * Plain structs that carry rows and JSON objects, joined to their keys by a template visit that
 * passes each key to a visitor with a reference to its member. The visitor sets the direction: one
 * that writes takes the value from the reference, one that reads fills it, so a single list serves
 * JSON and SQL alike. A record that has columns as well uses that longer list for rows and keeps
 * visit for JSON. View records may hold another record and call its list first, which puts both
 * sets of keys side by side in one flat object.
 */
#pragma once
// The other model records, one per table or view of the metadata schema. JSON keys are the column
// names; `kTable` names the table or view each record maps to.

#include <cstdint>
#include <optional>
#include <string>

#include "common/backend/tools/types/raw_json.hpp"
#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/filter.hpp"
#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::internal::models {

// Expects a member called Base in the record that uses it. The last call has no semicolon, so the
// use supplies it. These are three separate statements: after an if without braces, just the first
// would be conditional.
#define KV_BASE_MEMBERS(v)           \
  v("id", Base.Id);                  \
  v("create_date", Base.CreateDate); \
  v("update_date", Base.UpdateDate)

// Search is the one member missing from visit, so it is stored and read with the row but does not
// show up in JSON.
struct Role {
  static constexpr const char* kTable = "role";
  BaseModel Base;
  std::string Name, Description, RolePreset, Search, RedirectLink;
  // Empty means no owner and maps to SQL null, which keeps it apart from an owner whose id is 0.
  std::optional<std::uint64_t> OwnerId;
  template <class V>
  void visit(V& v) {
    KV_BASE_MEMBERS(v);
    v("name", Name);
    v("description", Description);
    v("role_preset", RolePreset);
    v("owner_id", OwnerId);
    v("redirect_link", RedirectLink);
  }
  // Rows: the same and the search text (hidden in JSON).
  template <class V>
  void columns(V& v) {
    // Building on visit means a key added there reaches the rows too. A column that must stay out
    // of JSON is added here instead.
    visit(v);
    v("search", Search);
  }
};

// An aggregate, so braces fill it in declaration order: {5, true, "manager"} sets RoleId, Disabled
// and ModuleName. Moving a field silently changes what such an initializer sets.
struct RoleModuleAccess {
  static constexpr const char* kTable = "role_module_access";
  std::uint64_t RoleId = 0;
  bool Disabled = false;
  std::string ModuleName;
  template <class V>
  void visit(V& v) {
    v("role_id", RoleId);
    v("disabled", Disabled);
    v("module_name", ModuleName);
  }
};

struct RoleModuleRight {
  static constexpr const char* kTable = "role_module_right";
  std::uint64_t RoleId = 0;
  std::int64_t RightCode = 0;
  // Three states: empty, true and false. Reading it as a plain bool would merge "not set" with one
  // of the others.
  std::optional<bool> ModuleAccess;
  std::string ModuleName;
  template <class V>
  void visit(V& v) {
    v("role_id", RoleId);
    v("right_code", RightCode);
    v("module_access", ModuleAccess);
    v("module_name", ModuleName);
  }
};

// Rows of groups_rights, users_rights and owners: entity type and identifier with the holder.
struct GroupsRights {
  static constexpr const char* kTable = "groups_rights";
  std::string EntityType;
  // EntityId has meaning only next to EntityType: id 40 under one type and id 40 under another are
  // different targets.
  std::uint64_t EntityId = 0, GroupId = 0;
  std::int64_t AccessRight = 0;
  template <class V>
  void visit(V& v) {
    v("entity_type", EntityType);
    v("entity_id", EntityId);
    v("group_id", GroupId);
    v("access_right", AccessRight);
  }
};

// The same shape as GroupsRights, but the holder's key is user_id. The key text picks the column,
// so the two records need separate lists.
struct UsersRights {
  static constexpr const char* kTable = "users_rights";
  std::string EntityType;
  std::uint64_t EntityId = 0, UserId = 0;
  std::int64_t AccessRight = 0;
  template <class V>
  void visit(V& v) {
    v("entity_type", EntityType);
    v("entity_id", EntityId);
    v("user_id", UserId);
    v("access_right", AccessRight);
  }
};

struct Owners {
  static constexpr const char* kTable = "owners";
  std::string EntityType;
  // OwnerId is a plain integer here, unlike the optional one in Role, so this record cannot
  // express a missing owner; an unset value is written as 0.
  std::uint64_t EntityId = 0, OwnerId = 0;
  template <class V>
  void visit(V& v) {
    v("entity_type", EntityType);
    v("entity_id", EntityId);
    v("owner_id", OwnerId);
  }
};

struct DataRestrictionGroup {
  static constexpr const char* kTable = "data_restriction_group";
  std::uint64_t DatasetId = 0, GroupId = 0;
  // Held as text and passed through as it is; nothing here checks which words it contains.
  std::string DataAccessRestriction;
  template <class V>
  void visit(V& v) {
    v("dataset_id", DatasetId);
    v("group_id", GroupId);
    v("data_access_restriction", DataAccessRestriction);
  }
};

struct DataRestrictionUser {
  static constexpr const char* kTable = "data_restriction_user";
  std::uint64_t DatasetId = 0, UserId = 0;
  std::string DataAccessRestriction;
  template <class V>
  void visit(V& v) {
    v("dataset_id", DatasetId);
    v("user_id", UserId);
    v("data_access_restriction", DataAccessRestriction);
  }
};

struct DataRestrictionRule {
  static constexpr const char* kTable = "data_restriction_rule";
  BaseModel Base;
  std::string Name;
  // Optional, unlike the plain DatasetId of DataRestrictionGroup and DataRestrictionUser, so a
  // rule can be held without a dataset.
  std::optional<std::uint64_t> DatasetId;
  FilterDatasetFilters Filters;  // JSON filter_rule, column filters
  std::string DataAccessRestriction;
  template <class V>
  void visit(V& v) {
    KV_BASE_MEMBERS(v);
    v("name", Name);
    v("dataset_id", DatasetId);
    // The key differs from the member name. The member can be renamed freely, while changing the
    // key would break both the column mapping and the JSON.
    v("filter_rule", Filters);
    v("data_access_restriction", DataAccessRestriction);
  }
};

struct DataRestrictionRuleGroup {
  static constexpr const char* kTable = "data_restriction_rule_group";
  // The rule's id takes the place that the dataset's id has in DataRestrictionGroup; the dataset
  // becomes an optional extra.
  std::uint64_t DataRestrictionRuleId = 0, GroupId = 0;
  std::optional<std::uint64_t> DatasetId;
  std::string DataAccessRestriction;
  template <class V>
  void visit(V& v) {
    v("data_restriction_rule_id", DataRestrictionRuleId);
    v("group_id", GroupId);
    v("dataset_id", DatasetId);
    v("data_access_restriction", DataAccessRestriction);
  }
};

struct DataRestrictionRuleUser {
  static constexpr const char* kTable = "data_restriction_rule_user";
  std::uint64_t DataRestrictionRuleId = 0, UserId = 0;
  std::optional<std::uint64_t> DatasetId;
  std::string DataAccessRestriction;
  template <class V>
  void visit(V& v) {
    v("data_restriction_rule_id", DataRestrictionRuleId);
    v("user_id", UserId);
    v("dataset_id", DatasetId);
    v("data_access_restriction", DataAccessRestriction);
  }
};

// ViewDatasetUpdateSchedule embeds this record, so a key added to visit is also looked for in that
// view. A test compares the two sets of names and fails if the view lacks the new column.
struct ScheduledJobAttributes {
  static constexpr const char* kTable = "scheduled_job_attributes";
  BaseModel Base;
  std::string SchedulerTrigger, CronTriggerCronExpressionWithTzOffset, LastError, State;
  std::optional<UTCTime> TimeTriggerTimestampUtc, NextFireTimeUtc, LastFireTimeUtc, FromTime, UntilTime;
  // The interval is in nanoseconds by its key: one hour is 3,600,000,000,000, far beyond 32 bits.
  // Empty keeps "no interval" apart from an interval of 0.
  std::optional<std::int64_t> IntervalTriggerNs, MisfireGraceTime;
  // HasNextFireTime and NextFireTimeUtc travel as independent columns; setting one does not touch
  // the other.
  bool HasNextFireTime = false, Enabled = true;
  // A record left at its defaults carries a step of 1, while the offset and the execution count
  // start at 0.
  std::int64_t SavedTimezoneOffsetMinutes = 0, CronTriggerStep = 1, NumberOfExecutions = 0;
  template <class V>
  void visit(V& v) {
    KV_BASE_MEMBERS(v);
    v("scheduler_trigger", SchedulerTrigger);
    v("cron_trigger_cron_expression_with_tz_offset", CronTriggerCronExpressionWithTzOffset);
    v("time_trigger_timestamp_utc", TimeTriggerTimestampUtc);
    v("interval_trigger_ns", IntervalTriggerNs);
    v("last_error", LastError);
    v("next_fire_time_utc", NextFireTimeUtc);
    v("last_fire_time_utc", LastFireTimeUtc);
    v("has_next_fire_time", HasNextFireTime);
    v("saved_timezone_offset_minutes", SavedTimezoneOffsetMinutes);
    v("enabled", Enabled);
    v("cron_trigger_step", CronTriggerStep);
    v("from_time", FromTime);
    v("until_time", UntilTime);
    v("state", State);
    v("number_of_executions", NumberOfExecutions);
    v("misfire_grace_time", MisfireGraceTime);
  }
};

// Despite the similar name, ViewDatasetUpdateSchedule does not build on this record; it embeds
// ScheduledJobAttributes and adds the dataset.
struct DatasetUpdateSchedule {
  static constexpr const char* kTable = "dataset_update_schedule";
  BaseModel Base;
  std::optional<std::uint64_t> DatasetId;
  bool Enabled = true;
  std::optional<UTCTime> StartFrom;
  std::int64_t TimezoneOffsetMinutes = 0;
  template <class V>
  void visit(V& v) {
    KV_BASE_MEMBERS(v);
    v("dataset_id", DatasetId);
    v("enabled", Enabled);
    v("start_from", StartFrom);
    v("timezone_offset_minutes", TimezoneOffsetMinutes);
  }
};

// A link row made of two ids, with no id or dates of its own.
struct DatasetUpdateScheduleSchedules {
  static constexpr const char* kTable = "dataset_update_schedule_schedules";
  std::uint64_t DatasetId = 0, ScheduleId = 0;
  template <class V>
  void visit(V& v) {
    v("dataset_id", DatasetId);
    v("schedule_id", ScheduleId);
  }
};

struct PluginRef {
  static constexpr const char* kTable = "plugin_ref";
  UTCTime CreateDate;
  std::string Version, Name, Types, Names;
  // A boolean here, while Storage has an integer under the same key, so code shared by the two
  // cannot assume one type for status.
  bool Status = false;
  template <class V>
  void visit(V& v) {
    v("create_date", CreateDate);
    v("version", Version);
    v("name", Name);
    v("types", Types);
    v("names", Names);
    v("status", Status);
  }
};

// Lists its id and creation date by hand because it has no update date: KV_BASE_MEMBERS would also
// ask for update_date.
struct Storage {
  static constexpr const char* kTable = "storage";
  std::uint64_t Id = 0;
  UTCTime CreateDate;
  std::string Path, Types, Names;
  std::int64_t Status = 0;
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("create_date", CreateDate);
    v("path", Path);
    v("types", Types);
    v("names", Names);
    v("status", Status);
  }
};

struct Theme {
  static constexpr const char* kTable = "theme";
  BaseModel Base;
  std::string Name, Description, SystemName, StorageDirPath, Css, CssFilePath, Javascript, JavascriptFilePath,
      IconFilePath, IconFileName, LogoFilePath, LogoFileName;
  std::optional<std::uint64_t> OwnerId;
  template <class V>
  void visit(V& v) {
    KV_BASE_MEMBERS(v);
    v("name", Name);
    v("description", Description);
    v("system_name", SystemName);
    v("owner_id", OwnerId);
    v("storage_dir_path", StorageDirPath);
    v("css", Css);
    v("css_file_path", CssFilePath);
    v("javascript", Javascript);
    v("javascript_file_path", JavascriptFilePath);
    v("icon_file_path", IconFilePath);
    v("icon_file_name", IconFileName);
    v("logo_file_path", LogoFilePath);
    v("logo_file_name", LogoFileName);
  }
};

struct ThemeFont {
  static constexpr const char* kTable = "theme_font";
  std::uint64_t Id = 0, ThemeId = 0;
  std::string FilePath, FileName;
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("theme_id", ThemeId);
    v("file_path", FilePath);
    v("file_name", FileName);
  }
};

struct ThemeSelected {
  static constexpr const char* kTable = "theme_selected";
  std::uint64_t ThemeId = 0;
  template <class V>
  void visit(V& v) {
    v("theme_id", ThemeId);
  }
};

// The state of a log-in through the built-in OpenID provider; kept in a cache, not in a table.
struct State {
  // Every member has a key in visit; one left out would come back empty after a trip through JSON.
  // StateValue travels under the shorter key state.
  std::string StateValue, Login, OauthToken, Nonce;
  std::uint64_t UserId = 0;
  template <class V>
  void visit(V& v) {
    v("state", StateValue);
    v("login", Login);
    v("oauth_token", OauthToken);
    v("user_id", UserId);
    v("nonce", Nonce);
  }
};

struct ViewGroup {
  static constexpr const char* kTable = "view_group";
  BaseModel Base;
  std::string Name, Comment;
  std::optional<std::uint64_t> OwnerId;
  // Filled when the view is read; for a group just created it is 0.
  std::int64_t UsersLength = 0;
  template <class V>
  void visit(V& v) {
    KV_BASE_MEMBERS(v);
    v("name", Name);
    v("comment", Comment);
    v("owner_id", OwnerId);
    v("users_length", UsersLength);
  }
};

struct ViewDataRestrictionRule {
  static constexpr const char* kTable = "view_data_restriction_rule";
  DataRestrictionRule Rule;
  std::int64_t UsersCount = 0, GroupsCount = 0;
  template <class V>
  void visit(V& v) {
    // The rule's keys go to the same visitor, so users_count and groups_count end up beside id and
    // name, not around a nested object.
    Rule.visit(v);
    v("users_count", UsersCount);
    v("groups_count", GroupsCount);
  }
};

// A group or user listed for a dataset restriction, with whether it is selected.
struct ViewDatasetRestrictionGroup {
  std::uint64_t Id = 0;
  std::string Name;
  bool Selected = false;
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("name", Name);
    v("selected", Selected);
  }
};

// Has no kTable, so the code that reads it must name the source itself.
struct ViewDatasetRestrictionUser {
  std::uint64_t Id = 0;
  std::string Username, FirstName, MiddleName, LastName;
  bool Selected = false;
  template <class V>
  void visit(V& v) {
    v("id", Id);
    v("username", Username);
    v("first_name", FirstName);
    v("middle_name", MiddleName);
    v("last_name", LastName);
    v("selected", Selected);
  }
};

// view_role: a role with its author's name.
struct ViewRole {
  static constexpr const char* kTable = "view_role";
  // The type is qualified because the member takes the same name; a bare Role would change its
  // meaning inside the class, which compilers may reject.
  models::Role Role;
  std::string Author;
  // JSON: the role's keys and author.
  template <class V>
  void visit(V& v) {
    Role.visit(v);
    v("author", Author);
  }
  // Rows: the role's columns and author.
  template <class V>
  void columns(V& v) {
    // Calls columns and not visit, so that search is filled too; with visit, Role.Search would
    // stay empty after a read.
    Role.columns(v);
    v("author", Author);
  }
};

// view_dataset_update_schedule: a schedule's job attributes with its dataset.
struct ViewDatasetUpdateSchedule {
  static constexpr const char* kTable = "view_dataset_update_schedule";
  ScheduledJobAttributes Job;
  std::optional<std::uint64_t> DatasetId;
  template <class V>
  void visit(V& v) {
    Job.visit(v);
    v("dataset_id", DatasetId);
  }
};

// view_theme: a theme with whether it is selected and its author's name.
struct ViewTheme {
  static constexpr const char* kTable = "view_theme";
  BaseModel Base;
  // Search is part of visit here, so it does appear in the JSON of this view, unlike in ViewRole.
  std::string Name, Description, SystemName, Author, Search;
  std::optional<std::uint64_t> OwnerId;
  bool Selected = false;
  template <class V>
  void visit(V& v) {
    KV_BASE_MEMBERS(v);
    v("name", Name);
    v("description", Description);
    v("system_name", SystemName);
    v("owner_id", OwnerId);
    v("selected", Selected);
    v("author", Author);
    v("search", Search);
  }
};

#undef KV_BASE_MEMBERS

}  // namespace manager::internal::models
