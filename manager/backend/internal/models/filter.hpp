#pragma once
// Saved filters (table filter) with their composite columns: the dataset filter list (filters, bytea)
// and the custom selection (custom_select, bytea, null when absent). The same filter list is a data
// restriction rule's filter_rule.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/types/raw_json.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "common/backend/db-connector/row_mapping.hpp"
#include "manager/backend/internal/models/visit_json.hpp"
#include "manager/backend/internal/models/base_model.hpp"

namespace manager::internal::models {

// One condition; each key is left out of the JSON when empty.
struct DatasetFilter {
  std::string Logical;                    // logical
  std::optional<std::uint64_t> ColumnId;  // column_id
  std::string Action;                     // action
  nlohmann::json Value;                   // value (any JSON value; null = empty)
  bool operator==(const DatasetFilter&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("logical", Logical, ::tools::json::kOmitEmpty);
    v("column_id", ColumnId, ::tools::json::kOmitEmpty);
    v("action", Action, ::tools::json::kOmitEmpty);
    v("value", Value, ::tools::json::kOmitEmpty);
  }
};

struct FilterDatasetFilters {
  std::vector<DatasetFilter> Items;
  bool operator==(const FilterDatasetFilters&) const = default;
  // JSON bytes ("models FilterDatasetFilters Value Marshal failed").
  Result<::tools::db::Value> to_db() const;
  // Raw bytes only ("DatasetFilter.Scan(): unexpected data type"); bad JSON is
  // "models FilterDatasetFilters Scan Unmarshal failed".
  Status from_db(const ::tools::db::Value& v);
};

struct CustomSelection {
  std::string Key;    // key
  std::string Label;  // label (required in requests)
  bool operator==(const CustomSelection&) const = default;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("key", Key);
    v("label", Label);
  }
};

struct FilterCustomSelect {
  std::vector<CustomSelection> Items;
  bool operator==(const FilterCustomSelect&) const = default;
  Result<::tools::db::Value> to_db() const;
  // Raw bytes only ("CustomSelection.Scan(): unexpected data type").
  Status from_db(const ::tools::db::Value& v);
};

// An absent custom selection is stored as null and read back absent.
Result<::tools::db::Value> custom_select_to_db(const std::optional<FilterCustomSelect>& v);
Result<std::optional<FilterCustomSelect>> custom_select_from_db(const ::tools::db::Value& v);

// The dataset part of a filter, embedded in the filter row (columns dataset_id .. filters).
struct FilterDataset {
  std::uint64_t DatasetId = 0;               // dataset_id (required in requests)
  std::shared_ptr<models::Dataset> Dataset;  // dataset
  std::uint64_t ViewColumnId = 0;            // view_column_id (required in requests)
  std::shared_ptr<Column> ViewColumn;        // view_column
  std::optional<std::uint64_t> KeyColumnId;  // key_column_id
  std::shared_ptr<Column> KeyColumn;         // key_column
  std::optional<std::uint64_t> OrderBy;      // order_by (a column id)
  std::string OrderDirection;                // order_direction
  FilterDatasetFilters Filters;              // filters
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("dataset_id", DatasetId);
    v("dataset", Dataset);
    v("view_column_id", ViewColumnId);
    v("view_column", ViewColumn);
    v("key_column_id", KeyColumnId);
    v("key_column", KeyColumn);
    v("order_by", OrderBy);
    v("order_direction", OrderDirection);
    v("filters", Filters);
  }
};

struct Filter {
  BaseModel Base;
  std::optional<std::uint64_t> OwnerId;            // owner_id
  std::shared_ptr<Users> Owner;                    // owner
  std::string Name;                                // name
  std::string Key;                                 // key
  std::string Position;                            // position
  std::string Type;                                // type
  std::string SubType;                             // sub_type
  std::string Action;                              // action
  bool HasDefaultValue = false;                    // has_default_value
  ::tools::types::RawJSON DefaultValue;            // default_value (optional)
  FilterDataset DatasetSelect;                     // dataset_select
  std::optional<FilterCustomSelect> CustomSelect;  // custom_select

  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("owner_id", OwnerId);
    v("owner", Owner);
    v("name", Name);
    v("key", Key);
    v("position", Position);
    v("type", Type);
    v("sub_type", SubType);
    v("action", Action);
    v("has_default_value", HasDefaultValue);
    v("default_value", DefaultValue);
    v("dataset_select", DatasetSelect);
    v("custom_select", CustomSelect);
  }

  // The columns of table filter; the dataset selection is embedded in the row.
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("owner_id", OwnerId);
    v("name", Name);
    v("key", Key);
    v("position", Position);
    v("type", Type);
    v("sub_type", SubType);
    v("action", Action);
    v("default_value", ::db_connector::JsonAsBytes{DefaultValue});
    v("has_default_value", HasDefaultValue);
    v("dataset_id", DatasetSelect.DatasetId);
    v("view_column_id", DatasetSelect.ViewColumnId);
    v("key_column_id", DatasetSelect.KeyColumnId);
    v("order_by", DatasetSelect.OrderBy);
    v("order_direction", DatasetSelect.OrderDirection);
    v("filters", DatasetSelect.Filters);
    v("custom_select", CustomSelect);
  }
};

void to_json(nlohmann::ordered_json& j, const FilterDatasetFilters& f);
void from_json(const nlohmann::json& j, FilterDatasetFilters& f);
void to_json(nlohmann::ordered_json& j, const FilterCustomSelect& c);
void from_json(const nlohmann::json& j, FilterCustomSelect& c);

// view_filter: a filter row with its author's name. JSON: the filter's keys, then author.
struct ViewFilter {
  static constexpr const char* kTable = "view_filter";
  models::Filter Filter;
  std::string Author;
  template <class V>
  void columns(V& v) {
    Filter.columns(v);
    v("author", Author);
  }
  template <class V>
  void visit(V& v) {
    Filter.visit(v);
    v("author", Author);
  }
};

}  // namespace manager::internal::models
