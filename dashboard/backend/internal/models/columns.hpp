#pragma once
// The values stored as JSON in one column, and the records they belong to. Each is written as the JSON
// bytes of its value and read back from what the column holds; a value the column type does not allow
// is an error naming it, a decoding failure is "models <Type> Scan Unmarshal failed".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "dashboard/backend/internal/models/records.hpp"

namespace dashboard::internal::models {

// widget.data_options: the list of data options (absent: null). Read from bytes only.
struct DataOptions {
  std::optional<std::vector<DataOption>> items;
  ::tools::platform::Status from_db(const ::tools::db::Value& value);
  ::tools::db::Value to_db() const;
};

// component.config. Read from bytes only.
::tools::platform::Status component_config_from_db(const ::tools::db::Value& value, ComponentConfig& out);
::tools::db::Value component_config_to_db(const ComponentConfig& config);

// One condition of a filter's dataset query; every member is left out when empty.
struct DatasetFilter {
  std::string logical;
  std::optional<std::uint64_t> column_id;
  std::string action;
  nlohmann::json value;
  template <class V>
  void visit(V& v) {
    v("logical", logical, ::tools::json::kOmitEmpty);
    v("column_id", column_id, ::tools::json::kOmitEmpty);
    v("action", action, ::tools::json::kOmitEmpty);
    v("value", value, ::tools::json::kOmitEmpty);
  }
};

// filter_read_only.filters. Read from text or bytes.
struct FilterDatasetFilters {
  std::vector<DatasetFilter> items;
  ::tools::platform::Status from_db(const ::tools::db::Value& value);
  ::tools::db::Value to_db() const;
};

// The dataset query of a mirrored filter; its members are columns of filter_read_only.
struct FilterDataset {
  std::optional<std::uint64_t> dataset_id;
  std::optional<std::uint64_t> view_column_id;
  std::optional<std::uint64_t> key_column_id;
  std::optional<std::uint64_t> order_by;
  std::string order_direction;
  std::vector<DatasetFilter> filters;
  template <class V>
  void visit(V& v) {
    v("dataset_id", dataset_id);
    v("view_column_id", view_column_id);
    v("key_column_id", key_column_id);
    v("order_by", order_by);
    v("order_direction", order_direction);
    v("filters", filters);
  }
};

// A mirrored filter (filter_read_only).
struct Filter : BaseModel {
  std::string name;
  std::string key;
  std::string position;
  std::string type;
  std::string sub_type;
  std::string action;
  bool has_default_value = false;
  RawJSON default_value;  // absent: null
  FilterDataset dataset_select;
  std::optional<std::vector<CustomSelection>> custom_select;
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("name", name);
    v("key", key);
    v("position", position);
    v("type", type);
    v("sub_type", sub_type);
    v("action", action);
    v("has_default_value", has_default_value);
    v("default_value", default_value);
    v("dataset_select", dataset_select);
    v("custom_select", custom_select);
  }
};

// The payload of a settings item of type "table" (inside settings_item.payload).
struct SettingsItemTable : BaseModel {
  std::int64_t type = 0;
  std::int64_t line_index = 0;
  std::string name;
  std::string description;
  DataOption data_option;
  RawJSON settings;
  RawJSON conditions;
  template <class V>
  void visit(V& v) {
    BaseModel::visit(v);
    v("type", type);
    v("lineIndex", line_index);
    v("name", name);
    v("description", description);
    v("dataOption", data_option);
    v("settings", settings);
    v("conditions", conditions);
  }
};

}  // namespace dashboard::internal::models
