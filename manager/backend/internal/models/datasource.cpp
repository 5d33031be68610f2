#include "manager/backend/internal/models/datasource.hpp"

#include "manager/backend/internal/models/json_helpers.hpp"

namespace manager::internal::models {

using json_helpers::read;

Result<DatasourceField> DatasourceField::scan(const ::tools::db::Row& row) {
  DatasourceField f;
  auto id = row.get<std::uint64_t>("id");
  if (!id) return std::unexpected(id.error());
  f.ID = *id;
  auto ds = row.get_opt<std::uint64_t>("datasource_id");
  if (!ds) return std::unexpected(ds.error());
  f.DatasourceId = ds->value_or(0);
  auto name = row.get_opt<std::string>("name");
  if (!name) return std::unexpected(name.error());
  f.Name = name->value_or("");
  auto value = row.get_opt<std::string>("value");
  if (!value) return std::unexpected(value.error());
  f.EncryptedValue = value->value_or("");
  return f;
}

void to_json(nlohmann::ordered_json& j, const Datasource& d) {
  j = nlohmann::ordered_json::object();
  put_base(j, d.Base);
  j["name"] = d.Name;
  j["comment"] = d.Comment;
  j["plugin_name"] = d.PluginName;
  json_helpers::put_opt(j, "owner", d.Owner);
}

void from_json(const nlohmann::json& j, Datasource& d) {
  get_base(j, d.Base);
  read(j, "name", d.Name);
  read(j, "comment", d.Comment);
  read(j, "plugin_name", d.PluginName);
  read(j, "owner", d.Owner);
}

void to_json(nlohmann::ordered_json& j, const ViewDatasource& v) {
  to_json(j, v.Record);
  j["author"] = v.Author;
}

}  // namespace manager::internal::models
