#include "manager/backend/internal/models/filter.hpp"

#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/models/json_helpers.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;
using json_helpers::read;

namespace {

template <class T>
Result<::tools::db::Value> encode(const T& v, const char* marshal_failed) {
  try {
    nlohmann::ordered_json j = v;
    return ::tools::db::Value::bytes(j.dump());
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap(marshal_failed));
  }
}

template <class T>
Status decode(const ::tools::db::Value& v, T& out, const char* bad_type, const char* unmarshal_failed) {
  const auto* b = v.get_if<::tools::db::Bytes>();
  if (b == nullptr) return pf::fail(bad_type);
  try {
    T t;
    from_json(nlohmann::json::parse(b->data), t);
    out = std::move(t);
    return {};
  } catch (const std::exception& e) {
    return pf::fail(pf::Error(e.what()).wrap(unmarshal_failed));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DatasetFilter& f) {
  j = nlohmann::ordered_json::object();
  if (!f.Logical.empty()) j["logical"] = f.Logical;
  if (f.ColumnId) j["column_id"] = *f.ColumnId;
  if (!f.Action.empty()) j["action"] = f.Action;
  if (!f.Value.is_null()) j["value"] = nlohmann::ordered_json::parse(f.Value.dump());
}

void from_json(const nlohmann::json& j, DatasetFilter& f) {
  read(j, "logical", f.Logical);
  read(j, "column_id", f.ColumnId);
  read(j, "action", f.Action);
  if (auto it = j.find("value"); it != j.end()) f.Value = *it;
}

void to_json(nlohmann::ordered_json& j, const FilterDatasetFilters& f) {
  j = nlohmann::ordered_json::array();
  for (const auto& x : f.Items) j.push_back(x);
}

void from_json(const nlohmann::json& j, FilterDatasetFilters& f) {
  f.Items.clear();
  if (j.is_null()) return;
  f.Items = j.get<std::vector<DatasetFilter>>();
}

void to_json(nlohmann::ordered_json& j, const CustomSelection& c) {
  j = nlohmann::ordered_json::object();
  j["key"] = c.Key;
  j["label"] = c.Label;
}

void from_json(const nlohmann::json& j, CustomSelection& c) {
  read(j, "key", c.Key);
  read(j, "label", c.Label);
}

void to_json(nlohmann::ordered_json& j, const FilterCustomSelect& c) {
  j = nlohmann::ordered_json::array();
  for (const auto& x : c.Items) j.push_back(x);
}

void from_json(const nlohmann::json& j, FilterCustomSelect& c) {
  c.Items.clear();
  if (j.is_null()) return;
  c.Items = j.get<std::vector<CustomSelection>>();
}

void to_json(nlohmann::ordered_json& j, const FilterDataset& d) {
  j = nlohmann::ordered_json::object();
  j["dataset_id"] = d.DatasetId;
  json_helpers::put_opt(j, "dataset", d.Dataset);
  j["view_column_id"] = d.ViewColumnId;
  json_helpers::put_opt(j, "view_column", d.ViewColumn);
  json_helpers::put_opt(j, "key_column_id", d.KeyColumnId);
  json_helpers::put_opt(j, "key_column", d.KeyColumn);
  json_helpers::put_opt(j, "order_by", d.OrderBy);
  j["order_direction"] = d.OrderDirection;
  j["filters"] = d.Filters;
}

void from_json(const nlohmann::json& j, FilterDataset& d) {
  read(j, "dataset_id", d.DatasetId);
  read(j, "view_column_id", d.ViewColumnId);
  read(j, "key_column_id", d.KeyColumnId);
  read(j, "order_by", d.OrderBy);
  read(j, "order_direction", d.OrderDirection);
  read(j, "filters", d.Filters);
}

void to_json(nlohmann::ordered_json& j, const Filter& f) {
  j = nlohmann::ordered_json::object();
  put_base(j, f.Base);
  json_helpers::put_opt(j, "owner_id", f.OwnerId);
  json_helpers::put_opt(j, "owner", f.Owner);
  j["name"] = f.Name;
  j["key"] = f.Key;
  j["position"] = f.Position;
  j["type"] = f.Type;
  j["sub_type"] = f.SubType;
  j["action"] = f.Action;
  j["has_default_value"] = f.HasDefaultValue;
  j["default_value"] = f.DefaultValue;
  j["dataset_select"] = f.DatasetSelect;
  json_helpers::put_opt(j, "custom_select", f.CustomSelect);
}

void from_json(const nlohmann::json& j, Filter& f) {
  get_base(j, f.Base);
  read(j, "owner_id", f.OwnerId);
  read(j, "name", f.Name);
  read(j, "key", f.Key);
  read(j, "position", f.Position);
  read(j, "type", f.Type);
  read(j, "sub_type", f.SubType);
  read(j, "action", f.Action);
  read(j, "has_default_value", f.HasDefaultValue);
  if (auto it = j.find("default_value"); it != j.end()) f.DefaultValue = it->get<::tools::types::RawJSON>();
  read(j, "dataset_select", f.DatasetSelect);
  read(j, "custom_select", f.CustomSelect);
}

Result<::tools::db::Value> FilterDatasetFilters::to_db() const {
  return encode(*this, "models FilterDatasetFilters Value Marshal failed");
}
Status FilterDatasetFilters::from_db(const ::tools::db::Value& v) {
  return decode(v, *this, "DatasetFilter.Scan(): unexpected data type",
                "models FilterDatasetFilters Scan Unmarshal failed");
}

Result<::tools::db::Value> FilterCustomSelect::to_db() const {
  return encode(*this, "models FilterCustomSelect Value Marshal failed");
}
Status FilterCustomSelect::from_db(const ::tools::db::Value& v) {
  return decode(v, *this, "CustomSelection.Scan(): unexpected data type",
                "models FilterCustomSelect Scan Unmarshal failed");
}

Result<::tools::db::Value> custom_select_to_db(const std::optional<FilterCustomSelect>& v) {
  if (!v) return ::tools::db::Value();
  return v->to_db();
}

Result<std::optional<FilterCustomSelect>> custom_select_from_db(const ::tools::db::Value& v) {
  if (v.is_null()) return std::optional<FilterCustomSelect>();
  FilterCustomSelect c;
  if (auto s = c.from_db(v); !s) return std::unexpected(s.error());
  return std::optional<FilterCustomSelect>(std::move(c));
}

void to_json(nlohmann::ordered_json& j, const ViewFilter& f) {
  to_json(j, f.Filter);
  j["author"] = f.Author;
}

void from_json(const nlohmann::json& j, ViewFilter& f) {
  from_json(j, f.Filter);
  if (auto it = j.find("author"); it != j.end() && it->is_string()) f.Author = it->get<std::string>();
}

}  // namespace manager::internal::models
