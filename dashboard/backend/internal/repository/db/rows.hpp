/*
 * Maps database columns to record fields through small structs that hold a reference to one record
 * and pass name and field pairs to a visitor. One columns() template serves both reading and
 * writing, so a changed name or added column affects both directions. Fields whose stored form
 * differs from their type go through a wrapper with to_db and from_db, which works directly on the
 * record. scan_cols turns a query result into records through such a struct, and cols_of does the
 * reverse step of wrapping existing records. No struct here owns data, so the record has to
 * outlive it.
 */
#pragma once
// The column lists of the records as the repositories store them (db_connector::scan_row/insert_row walk
// columns()): the JSON-encoded columns through their codecs, bytea JSON as bytes, nothing that is not stored.

#include "common/backend/db-connector/row_mapping.hpp"
#include "dashboard/backend/internal/models/columns.hpp"
#include "dashboard/backend/internal/models/records.hpp"

namespace dashboard::internal::repository::db {

using ::db_connector::JsonAsBytes;

// JSON text in a nullable text column (filter_read_only.default_value): SQL NULL reads as absent.
struct JsonOrNull {
  ::tools::types::RawJSON& ref;
  ::tools::db::Value to_db() const { return ref.to_db(); }
  // NULL overwrites ref with a default RawJSON, so a record that is scanned twice does not keep
  // the value of the earlier row.
  Status from_db(const ::tools::db::Value& v) {
    if (v.is_null()) {
      ref = ::tools::types::RawJSON{};
      return {};
    }
    return ref.from_db(v);
  }
};

// widget.data_options (bytea JSON).
struct DataOptionsRef {
  // An unset optional stands for SQL NULL on reading, which keeps it apart from a stored empty
  // list.
  std::optional<std::vector<models::DataOption>>& ref;
  ::tools::db::Value to_db() const { return models::DataOptions{ref}.to_db(); }
  Status from_db(const ::tools::db::Value& v) {
    if (v.is_null()) {
      ref.reset();
      return {};
    }
    // Decodes into a temporary and moves it over only on success, so a value that fails to decode
    // leaves ref as it was.
    models::DataOptions d;
    KV_CHECK(d.from_db(v));
    ref = std::move(d.items);
    return {};
  }
};

// Component config through the model's own pair of conversion functions.
struct ComponentConfigRef {
  models::ComponentConfig& ref;
  ::tools::db::Value to_db() const { return models::component_config_to_db(ref); }
  Status from_db(const ::tools::db::Value& v) {
    // NULL counts as success and leaves ref untouched, unlike DataOptionsRef, which clears it. A
    // freshly built record therefore keeps its default config, while a reused one keeps its old
    // config.
    if (v.is_null()) return {};
    return models::component_config_from_db(v, ref);
  }
};

// The dataset filters of a saved filter. There is no NULL branch here: NULL is handed to
// FilterDatasetFilters::from_db like any other value, and its result decides. ref changes only
// after that call succeeds.
struct FilterFiltersRef {
  std::vector<models::DatasetFilter>& ref;
  ::tools::db::Value to_db() const { return models::FilterDatasetFilters{ref}.to_db(); }
  Status from_db(const ::tools::db::Value& v) {
    models::FilterDatasetFilters f;
    KV_CHECK(f.from_db(v));
    ref = std::move(f.items);
    return {};
  }
};

// Works as FilterFiltersRef does, but the target is optional, so FilterCustomSelect::from_db also
// decides whether the list ends up absent or present.
struct CustomSelectRef {
  std::optional<std::vector<models::CustomSelection>>& ref;
  ::tools::db::Value to_db() const { return models::FilterCustomSelect{ref}.to_db(); }
  Status from_db(const ::tools::db::Value& v) {
    models::FilterCustomSelect f;
    KV_CHECK(f.from_db(v));
    ref = std::move(f.items);
    return {};
  }
};

struct ProjectCols {
  models::Project& p;
  template <class V>
  void columns(V& v) {
    v("id", p.id);
    v("create_date", p.create_date);
    v("update_date", p.update_date);
    v("name", p.name);
    v("description", p.description);
    v("icon", p.icon);
    v("theme", p.theme);
    v("owner_id", p.owner_id);
    v("search", p.search);
    v("theme_id", p.theme_id);
  }
};

struct LayerCols {
  models::Layer& l;
  template <class V>
  void columns(V& v) {
    v("id", l.id);
    v("create_date", l.create_date);
    v("update_date", l.update_date);
    v("project_id", l.project_id);
    // ORDER is a reserved word in SQL, so a statement that spells out this column has to quote it.
    v("order", l.order);
    v("name", l.name);
    v("layer_type", l.layer_type);
  }
};

// Takes the columns the model lists itself and adds gridster_settings, which is stored as JSON
// bytes. A plain column added to SettingsItem::columns is picked up here without a change.
struct ItemCols {
  models::SettingsItem& s;
  template <class V>
  void columns(V& v) {
    s.columns(v);
    JsonAsBytes g{s.gridster_settings};
    v("gridster_settings", g);
  }
};

struct BindingCols {
  models::SettingsBinding& b;
  template <class V>
  void columns(V& v) {
    v("id", b.id);
    v("create_date", b.create_date);
    v("update_date", b.update_date);
    v("settings_item_id", b.settings_item_id);
    v("bind_settings_item_id", b.bind_settings_item_id);
    v("column_id", b.column_id);
    v("dataset_id", b.dataset_id);
    v("binding_type", b.binding_type);
  }
};

struct DisplayBindingCols {
  models::SettingsDisplayBinding& b;
  template <class V>
  void columns(V& v) {
    v("id", b.id);
    v("layer_id", b.layer_id);
    v("binding_from", b.binding_from);
    v("payload", b.payload);
  }
};

struct DependencyCols {
  models::SettingsDisplayBindingDependency& d;
  template <class V>
  void columns(V& v) {
    v("id", d.id);
    v("settings_display_binding_id", d.settings_display_binding_id);
    v("settings_item_uid", d.settings_item_uid);
  }
};

struct WidgetCols {
  models::Widget& w;
  template <class V>
  void columns(V& v) {
    v("id", w.id);
    v("create_date", w.create_date);
    v("update_date", w.update_date);
    v("name", w.name);
    v("description", w.description);
    // The wrapper is a local that refers to the widget's field: a scan writes through it into the
    // record, but the wrapper is gone when columns() returns. A visitor must therefore finish with
    // it during the call and not keep its address.
    DataOptionsRef d{w.data_options};
    v("data_options", d);
    JsonAsBytes vo{w.view_options};
    v("view_options", vo);
    v("component_id", w.component_id);
    v("component_changed", w.component_changed);
    v("owner_id", w.owner_id);
    v("name_alignment", w.name_alignment);
    v("description_alignment", w.description_alignment);
  }
};

struct ComponentCols {
  models::Component& c;
  template <class V>
  void columns(V& v) {
    v("id", c.id);
    v("create_date", c.create_date);
    v("update_date", c.update_date);
    v("name", c.name);
    v("path", c.path);
    v("zip_path", c.zip_path);
    ComponentConfigRef cfg{c.config};
    v("config", cfg);
    v("owner_id", c.owner_id);
    v("search", c.search);
    v("is_default_component", c.is_default_component);
    v("default_component_ref", c.default_component_ref);
    v("file_name", c.file_name);
  }
};

// Without css and js: the columns of a theme list.
struct ThemeListCols {
  models::Theme& t;
  template <class V>
  void columns(V& v) {
    v("id", t.id);
    v("create_date", t.create_date);
    v("update_date", t.update_date);
    v("name", t.name);
    v("description", t.description);
    v("owner_id", t.owner_id);
    v("search", t.search);
  }
};

// Extends ThemeListCols on the same record, so a column added to the list version appears here
// too. A record scanned with the list version alone keeps css and js as they were, which is empty
// for a new Theme.
struct ThemeCols {
  models::Theme& t;
  template <class V>
  void columns(V& v) {
    ThemeListCols{t}.columns(v);
    v("css", t.css);
    v("js", t.js);
  }
};

struct PalletCols {
  models::Pallet& p;
  template <class V>
  void columns(V& v) {
    v("id", p.id);
    v("theme_id", p.theme_id);
    v("name", p.name);
  }
};

struct SvgCols {
  models::Svg& s;
  template <class V>
  void columns(V& v) {
    v("id", s.id);
    v("create_date", s.create_date);
    v("update_date", s.update_date);
    v("name", s.name);
    v("svg_path", s.svg_path);
    v("owner_id", s.owner_id);
    v("search", s.search);
    JsonAsBytes a{s.area_values};
    v("area_values", a);
  }
};

// Flattens the nested dataset_select of the model into columns of the one filter row, so
// dataset_id and order_by sit beside name and key in the table.
struct FilterCols {
  models::Filter& f;
  template <class V>
  void columns(V& v) {
    v("id", f.id);
    v("create_date", f.create_date);
    v("update_date", f.update_date);
    v("name", f.name);
    v("key", f.key);
    v("position", f.position);
    v("type", f.type);
    v("sub_type", f.sub_type);
    v("action", f.action);
    v("has_default_value", f.has_default_value);
    JsonOrNull dv{f.default_value};
    v("default_value", dv);
    v("dataset_id", f.dataset_select.dataset_id);
    v("view_column_id", f.dataset_select.view_column_id);
    v("key_column_id", f.dataset_select.key_column_id);
    v("order_by", f.dataset_select.order_by);
    v("order_direction", f.dataset_select.order_direction);
    FilterFiltersRef fl{f.dataset_select.filters};
    v("filters", fl);
    CustomSelectRef cs{f.custom_select};
    v("custom_select", cs);
  }
};

// Scans every row into a record through its column list C.
template <class T, class C>
Result<std::vector<T>> scan_cols(const ::tools::db::QueryResult& rs) {
  // The vector gets its full size first, so each C can refer to an element that will not move. A
  // result without rows gives an empty vector, and the first row that fails to scan ends the call
  // with its error, dropping the rows already read.
  std::vector<T> out(rs.rows.size());
  for (size_t i = 0; i < out.size(); ++i) {
    C c{out[i]};
    KV_CHECK(::db_connector::scan_row(rs.rows[i], c));
  }
  return out;
}

// Wraps each record in a C, in the same order, so that several rows can be handed over together.
// The results refer to elements of records: do not resize or destroy that vector while they are in
// use. C comes first because it has to be named by the caller, while T is deduced from the
// argument.
template <class C, class T>
std::vector<C> cols_of(std::vector<T>& records) {
  std::vector<C> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(C{r});
  return out;
}

}  // namespace dashboard::internal::repository::db
