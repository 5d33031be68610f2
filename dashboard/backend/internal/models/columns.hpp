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

}  // namespace dashboard::internal::models
