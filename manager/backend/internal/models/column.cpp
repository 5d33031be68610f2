#include "manager/backend/internal/models/column.hpp"

#include "manager/backend/internal/models/json_helpers.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;
using json_helpers::read;

Status Formula::from_db(const ::tools::db::Value& v) {
  const auto* b = v.get_if<::tools::db::Bytes>();
  if (b == nullptr) return pf::fail("Formula.Scan(): unexpected data type");
  Text = b->data;
  return {};
}

Column NewColumn(std::string name, std::string path, std::string source_path, std::string field_type,
                 std::optional<std::uint64_t> owner_id, ::cache_connector::common::ColumnType base_type,
                 std::int64_t order, std::optional<std::uint64_t> calculate_id,
                 std::optional<CalculateColumn> calculate, std::optional<ColumnFormatSettings> formatter) {
  Column c;
  c.Name = std::move(name);
  c.Path = std::move(path);
  c.SourcePath = std::move(source_path);
  c.FieldType = std::move(field_type);
  c.OwnerId = owner_id;
  c.BaseType = base_type;
  c.Order = order;
  c.CalculateId = calculate_id;
  c.Calculate = std::move(calculate);
  c.HasIndex = 0;
  c.Formatter = formatter ? std::move(*formatter) : DefaultColumnFormatSettings();
  return c;
}

void to_json(nlohmann::ordered_json& j, const CalculateColumnVariable& v) {
  j = nlohmann::ordered_json::object();
  put_base(j, v.Base);
  j["name"] = v.Name;
  j["calculate_id"] = v.CalculateId;
  j["order"] = v.Order;
  j["aggregation_func"] = v.AggregationFunc;
  json_helpers::put_opt(j, "variable_column_id", v.VariableColumnId);
}

void from_json(const nlohmann::json& j, CalculateColumnVariable& v) {
  get_base(j, v.Base);
  read(j, "name", v.Name);
  read(j, "calculate_id", v.CalculateId);
  read(j, "order", v.Order);
  read(j, "aggregation_func", v.AggregationFunc);
  read(j, "variable_column_id", v.VariableColumnId);
}

void to_json(nlohmann::ordered_json& j, const CalculateColumn& c) {
  j = nlohmann::ordered_json::object();
  put_base(j, c.Base);
  j["formula"] = c.Formula.Text;
  j["save_result"] = c.SaveResult;
  j["error"] = c.Error;
  auto vars = nlohmann::ordered_json::array();
  for (const auto& v : c.Variables) vars.push_back(v);
  j["variables"] = std::move(vars);
}

void from_json(const nlohmann::json& j, CalculateColumn& c) {
  get_base(j, c.Base);
  read(j, "formula", c.Formula.Text);
  read(j, "save_result", c.SaveResult);
  read(j, "error", c.Error);
  read(j, "variables", c.Variables);
}

void to_json(nlohmann::ordered_json& j, const Column& c) {
  j = nlohmann::ordered_json::object();
  put_base(j, c.Base);
  j["name"] = c.Name;
  j["field_type"] = c.FieldType;
  j["base_type"] = ::cache_connector::common::to_int(c.BaseType);
  j["Path"] = c.Path;
  j["SourcePath"] = c.SourcePath;
  j["HasIndex"] = c.HasIndex;
  j["Order"] = c.Order;
  json_helpers::put_opt(j, "OwnerId", c.OwnerId);
  json_helpers::put_opt(j, "Owner", c.Owner);
  j["Formatter"] = c.Formatter;
  json_helpers::put_opt(j, "calculate_id", c.CalculateId);
  json_helpers::put_opt(j, "calculate", c.Calculate);
}

void from_json(const nlohmann::json& j, Column& c) {
  get_base(j, c.Base);
  read(j, "name", c.Name);
  read(j, "field_type", c.FieldType);
  if (auto it = j.find("base_type"); it != j.end() && !it->is_null())
    c.BaseType = it->get<::cache_connector::common::ColumnType>();
  read(j, "Path", c.Path);
  read(j, "SourcePath", c.SourcePath);
  read(j, "HasIndex", c.HasIndex);
  read(j, "Order", c.Order);
  read(j, "OwnerId", c.OwnerId);
  if (auto it = j.find("Owner"); it != j.end() && it->is_object()) c.Owner = std::make_shared<Users>(it->get<Users>());
  read(j, "Formatter", c.Formatter);
  read(j, "calculate_id", c.CalculateId);
  read(j, "calculate", c.Calculate);
}

}  // namespace manager::internal::models
