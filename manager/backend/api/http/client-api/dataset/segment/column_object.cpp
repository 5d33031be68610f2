/*
 * Builds the JSON of a column key by key, and that of a dataset by converting the whole model and
 * trimming the result, with each column passed through the column function.
 */
#include "manager/backend/api/http/client-api/dataset/segment/column_object.hpp"

#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::api::http::client_api::dataset::segment {

namespace models = ::manager::internal::models;

nlohmann::ordered_json ColumnObject(const models::Column& c, bool with_calculate) {
  nlohmann::ordered_json j;
  j["id"] = c.Base.Id;
  j["create_date"] = c.Base.CreateDate;
  j["update_date"] = c.Base.UpdateDate;
  j["name"] = c.Name;
  j["field_type"] = c.FieldType;
  j["base_type"] = static_cast<int>(c.BaseType);
  j["path"] = c.Path;
  j["source_path"] = c.SourcePath;
  j["has_index"] = c.HasIndex;
  j["order"] = c.Order;
  j["formatter"] = c.Formatter;
  // A default-built json is null, so the key stays in the answer with or without a calculated
  // part.
  j["calculate"] = with_calculate && c.Calculate ? nlohmann::ordered_json(*c.Calculate) : nlohmann::ordered_json();
  return j;
}

nlohmann::ordered_json DatasetObject(const models::Dataset& d) {
  nlohmann::ordered_json j = d;
  // The model's conversion decides which keys arrive here, so a field added to it reaches clients
  // unless it is erased too.
  j.erase("datasource_id");
  j.erase("internal");
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (const auto& c : d.Columns) columns.push_back(ColumnObject(c, true));
  j["columns"] = std::move(columns);
  return j;
}

}  // namespace manager::api::http::client_api::dataset::segment
