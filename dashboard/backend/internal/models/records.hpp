#pragma once
// The dashboard's content records, each with its JSON form listed once (visit). Optional members are
// written as null; a list that was not loaded (an empty optional) is written as null, not as [].
//
//   nlohmann::ordered_json j = project;          // {"id": ..., "layers": null, ...}
//   auto p = j.get<models::Project>();

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "common/backend/tools/types/raw_json.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace dashboard::internal::models {

using ::tools::json::from_json;
using ::tools::json::to_json;
using ::tools::remote::manager_client::DataOption;
using ::tools::remote::manager_client::GroupResponse;
using ::tools::remote::manager_client::UserResponse;
using ::tools::types::RawJSON;
using ::tools::types::UTCTime;

// The longest project name.
inline constexpr std::size_t kMaxProjectNameLength = 250;

struct BaseModel {
  std::uint64_t id = 0;
  UTCTime create_date;
  UTCTime update_date;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("create_date", create_date);
    v("update_date", update_date);
  }
};

// One right of a user on an entity; the entity's type and id are the row's key and not in JSON.
struct UsersRights {
  std::string entity_type;
  std::uint64_t entity_id = 0;
  std::uint64_t user_id = 0;
  std::optional<UserResponse> user;
  std::int64_t access_right = 0;
  template <class V>
  void visit(V& v) {
    v("id", user_id);
    v("user", user);
    v("access_right", access_right);
  }
};

struct GroupsRights {
  std::string entity_type;
  std::uint64_t entity_id = 0;
  std::uint64_t group_id = 0;
  std::optional<GroupResponse> group;
  std::int64_t access_right = 0;
  template <class V>
  void visit(V& v) {
    v("id", group_id);
    v("group", group);
    v("access_right", access_right);
  }
};

// The settings item's payload: the JSON value exactly as stored and as sent (an absent one as null).
// Stored as its JSON text, an absent payload as the text null; read from bytes (or text) unchanged.
struct PayloadType : RawJSON {
  using RawJSON::RawJSON;
  ::tools::db::Value to_db() const { return ::tools::db::Value(bytes().value_or("null")); }
};

struct SettingsBinding : BaseModel {
  std::uint64_t settings_item_id = 0;
  std::uint64_t bind_settings_item_id = 0;
  std::uint64_t dataset_id = 0;
  std::uint64_t column_id = 0;
  std::string binding_type;  // empty: the column's default applies
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("SettingsItemId", settings_item_id);
    v("BindSettingsItemId", bind_settings_item_id);
    v("dataset_id", dataset_id);
    v("column_id", column_id);
    v("binding_type", binding_type);
  }
};

struct Widget : BaseModel {
  std::string name;
  std::string description;
  std::string name_alignment;
  std::string description_alignment;
  std::optional<std::vector<DataOption>> data_options;  // absent: null
  RawJSON view_options;
  std::optional<std::uint64_t> component_id;
  bool component_changed = false;
  std::optional<std::uint64_t> owner_id;
  // Not stored.
  std::optional<UserResponse> owner;
  std::optional<std::vector<UsersRights>> users;
  std::optional<std::vector<GroupsRights>> groups;
  std::int64_t access_right = 0;
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("name", name);
    v("description", description);
    v("name_alignment", name_alignment);
    v("description_alignment", description_alignment);
    v("data_options", data_options);
    v("view_options", view_options);
    v("component_id", component_id);
    v("component_changed", component_changed);
    v("owner_id", owner_id);
    v("owner", owner);
    v("users", users);
    v("groups", groups);
    v("access_right", access_right);
  }
};

// settings_display_binding.payload.
struct SettingsDisplayBindingPayload {
  std::int64_t template_ = 0;
  bool has_filter = false;
  bool fixed = false;
  bool favorite = false;
  std::int64_t cols = 0;
  std::string col_size;
  std::int64_t rows = 0;
  std::string row_size;
  std::string condition;
  nlohmann::json value;
  std::string grid_style;
  std::string item_style;
  bool show_areas = false;
  nlohmann::json extra;
  template <class V>
  void visit(V& v) {
    v("template", template_);
    v("has_filter", has_filter);
    v("fixed", fixed);
    v("favorite", favorite);
    v("cols", cols);
    v("col_size", col_size);
    v("rows", rows);
    v("row_size", row_size);
    v("condition", condition);
    v("value", value);
    v("grid_style", grid_style);
    v("item_style", item_style);
    v("show_areas", show_areas);
    v("extra", extra);
  }
  // Read from bytes only.
  ::tools::platform::Status from_db(const ::tools::db::Value& value);
  ::tools::db::Value to_db() const;
};

struct SettingsDisplayBindingDependency {
  std::uint64_t id = 0;
  std::uint64_t settings_display_binding_id = 0;
  std::string settings_item_uid;
};

// A display binding of a layer (settings_display_binding); no time columns, no JSON form of its own.
struct SettingsDisplayBinding {
  std::uint64_t id = 0;
  std::uint64_t layer_id = 0;
  std::string binding_from;
  SettingsDisplayBindingPayload payload;
  std::vector<SettingsDisplayBindingDependency> dependencies;  // not stored
};

struct Layer;

struct SettingsItem : BaseModel {
  std::string type;
  std::uint64_t layer_id = 0;
  std::string uid;
  std::optional<std::uint64_t> widget_id;
  std::optional<Widget> widget;  // not stored
  std::optional<std::uint64_t> svg_id;
  PayloadType payload;
  RawJSON gridster_settings;
  std::vector<SettingsBinding> bindings;  // not stored, not in JSON
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("type", type);
    v("layerID", layer_id);
    v("uid", uid);
    v("widget_id", widget_id);
    v("widget", widget);
    v("svg_id", svg_id);
    v("payload", payload);
    v("gridster_settings", gridster_settings);
  }
  // The stored columns (gridster_settings, a bytea column, is written by its repository).
  template <class V>
  void columns(V& v) {
    v("id", id);
    v("create_date", create_date);
    v("update_date", update_date);
    v("type", type);
    v("layer_id", layer_id);
    v("uid", uid);
    v("widget_id", widget_id);
    v("svg_id", svg_id);
    v("payload", payload);
  }
};

struct Layer : BaseModel {
  std::uint64_t project_id = 0;
  std::int64_t order = 0;
  std::string name;
  std::string layer_type;
  std::optional<std::vector<SettingsItem>> settings;     // not loaded: null
  std::vector<SettingsDisplayBinding> display_bindings;  // not stored, not in JSON
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("project_id", project_id);
    v("order", order);
    v("name", name);
    v("layer_type", layer_type);
    v("settings", settings);
  }
};

struct Project : BaseModel {
  std::string name;
  std::string description;
  std::string icon;
  std::string theme;
  std::optional<std::uint64_t> theme_id;
  std::optional<std::vector<Layer>> layers;  // not loaded: null
  std::optional<std::uint64_t> owner_id;
  std::string search;  // not in JSON
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("name", name);
    v("description", description);
    v("icon", icon);
    v("theme", theme);
    v("theme_id", theme_id);
    v("layers", layers);
    v("owner_id", owner_id);
  }
};

// A project with the caller's level and its rights; the owner is left out when not loaded.
struct ProjectWithRights : Project {
  std::optional<std::vector<UsersRights>> users;
  std::optional<std::vector<GroupsRights>> groups;
  std::int64_t access_right = 0;
  std::optional<UserResponse> owner;
  template <class V>
  void visit(V& v) {
    Project::visit(v);
    v("users", users);
    v("groups", groups);
    v("access_right", access_right);
    v("owner", owner, ::tools::json::kOmitEmpty);
  }
};

// The configuration of a component package (config.json) as stored in component.config.
struct ComponentConfig {
  std::map<std::string, std::string> label;
  std::string icon;
  std::string version;
  std::string sdk_version;
  std::optional<std::vector<DataOption>> data_options;
  nlohmann::json view_options;  // a JSON object
  template <class V>
  void visit(V& v) {
    v("label", label);
    v("icon", icon);
    v("version", version);
    v("sdk_version", sdk_version);
    v("data_options", data_options);
    v("view_options", view_options);
  }
};

struct Component : BaseModel {
  std::string name;
  std::string path;
  std::string zip_path;
  std::string file_name;
  ComponentConfig config;  // JSON key "settings"
  bool is_default_component = false;
  std::optional<std::string> default_component_ref;  // JSON key "system_component_ref"
  std::optional<std::uint64_t> owner_id;
  std::string search;  // not in JSON
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("name", name);
    v("path", path);
    v("zip_path", zip_path);
    v("file_name", file_name);
    v("settings", config);
    v("is_default_component", is_default_component);
    v("system_component_ref", default_component_ref);
    v("owner_id", owner_id);
  }
};

struct ComponentWithRights : Component {
  std::optional<std::vector<UsersRights>> users;
  std::optional<std::vector<GroupsRights>> groups;
  std::int64_t access_right = 0;
  std::optional<UserResponse> owner;
  template <class V>
  void visit(V& v) {
    Component::visit(v);
    v("users", users);
    v("groups", groups);
    v("access_right", access_right);
    v("owner", owner, ::tools::json::kOmitEmpty);
  }
};

struct SettingsItemColumn {
  std::uint64_t settings_item_id = 0;
  std::uint64_t dataset_id = 0;
  std::uint64_t column_id = 0;
};

struct WidgetColumn {
  std::uint64_t widget_id = 0;
  std::uint64_t dataset_id = 0;
  std::uint64_t column_id = 0;
};

struct EntitySettingsItem {
  std::string entity_type;
  std::uint64_t entity_id = 0;
  std::uint64_t settings_item_id = 0;
};

struct DefaultComponentsRef {
  UTCTime create_date;
  std::string default_component_key;
};

struct Owners {
  std::string entity_type;
  std::uint64_t entity_id = 0;
  std::optional<std::uint64_t> owner_id;
  template <class V>
  void visit(V& v) {
    v("owner_id", owner_id);
  }
};

struct Pallet {
  std::uint64_t id = 0;
  std::uint64_t theme_id = 0;
  std::string name;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("theme_id", theme_id);
    v("name", name);
  }
};

struct Theme : BaseModel {
  std::string name;
  std::string description;
  std::string css;
  std::string js;
  std::optional<std::vector<Pallet>> pallets;  // not loaded: null
  std::optional<std::uint64_t> owner_id;
  std::string search;  // not in JSON
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("name", name);
    v("description", description);
    v("css", css);
    v("js", js);
    v("pallets", pallets);
    v("owner_id", owner_id);
  }
};

struct Svg : BaseModel {
  std::string name;
  RawJSON area_values;
  std::string svg_path;
  std::optional<std::uint64_t> owner_id;
  std::optional<UserResponse> owner;  // not stored, not in JSON
  std::string search;                 // not in JSON
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("name", name);
    v("area_values", area_values);
    v("svg_path", svg_path);
    v("owner_id", owner_id);
  }
};

// A row of view_svg: the image and its owner's full name (null without a mirror row).
struct ViewSvg : Svg {
  std::optional<std::string> author;
  template <class V>
  void visit(V& v) {
    Svg::visit(v);
    v("author", author);
  }
};

// A mirrored user (app_users_read_only).
struct User {
  std::uint64_t id = 0;
  std::string username;
  std::string first_name;
  std::string middle_name;
  std::string last_name;
  std::string email;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("username", username);
    v("first_name", first_name);
    v("middle_name", middle_name);
    v("last_name", last_name);
    v("email", email);
  }
};

// One choice of a filter's own list.
struct CustomSelection {
  std::string key;
  std::string label;
  template <class V>
  void visit(V& v) {
    v("key", key);
    v("label", label);
  }
};

// A filter's own list of choices as filter_read_only.custom_select stores it: the text [] reads as an
// empty list, the text null (or SQL NULL) as no list.
struct FilterCustomSelect {
  std::optional<std::vector<CustomSelection>> items;
  // Text or bytes holding JSON; another value is an error naming it.
  ::tools::platform::Status from_db(const ::tools::db::Value& value);
  ::tools::db::Value to_db() const;
};

}  // namespace dashboard::internal::models
