#include "manager/backend/internal/models/dataset.hpp"

#include "manager/backend/internal/models/json_helpers.hpp"
#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::internal::models {

using json_helpers::read;

Status InsertDatasetLock(::tools::db::Conn& conn, const DatasetLock& lock) {
  std::string_view sql =
      conn.dialect() == ::tools::db::Dialect::Mysql
          ? "INSERT INTO dataset_lock (owner_id, dataset_id) VALUES (?, ?) "
            "ON DUPLICATE KEY UPDATE owner_id = VALUES(owner_id), dataset_id = VALUES(dataset_id)"
          : "INSERT INTO dataset_lock (owner_id, dataset_id) VALUES (?, ?) "
            "ON CONFLICT (dataset_id) DO UPDATE SET owner_id = excluded.owner_id, dataset_id = excluded.dataset_id";
  auto r = conn.exec(sql, {lock.OwnerId, lock.DatasetId});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::vector<::cache_connector::common::Column> Dataset::GetColumnListInfoType() const {
  std::vector<::cache_connector::common::Column> out;
  out.reserve(Columns.size());
  for (const auto& c : Columns) out.push_back(c.GetColumnInfoType());
  return out;
}

std::unordered_map<std::uint64_t, const Column*> Dataset::GetColumnById() const {
  std::unordered_map<std::uint64_t, const Column*> out;
  for (const auto& c : Columns) out[c.Base.Id] = &c;
  return out;
}

namespace {

template <class T>
nlohmann::ordered_json list(const std::vector<T>& v) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DatasetField& f) {
  j = nlohmann::ordered_json{{"id", f.Id}, {"name", f.Name}, {"value", f.Value}};
}
void from_json(const nlohmann::json& j, DatasetField& f) {
  read(j, "id", f.Id);
  read(j, "name", f.Name);
  read(j, "value", f.Value);
}
void to_json(nlohmann::ordered_json& j, const DatasetJoinColumn& c) {
  j = nlohmann::ordered_json{{"id", c.Id},
                             {"dataset_join_id", c.DatasetJoinId},
                             {"column_id", c.ColumnId},
                             {"name", c.Name},
                             {"type", c.Type}};
}
void from_json(const nlohmann::json& j, DatasetJoinColumn& c) {
  read(j, "id", c.Id);
  read(j, "dataset_join_id", c.DatasetJoinId);
  read(j, "column_id", c.ColumnId);
  read(j, "name", c.Name);
  read(j, "type", c.Type);
}
void to_json(nlohmann::ordered_json& j, const DatasetJoin& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.Id;
  j["dataset_id"] = d.DatasetId;
  j["name"] = d.Name;
  j["scheme"] = d.Scheme;
  j["join_type"] = d.JoinType;
  j["join_table"] = d.JoinTable;
  j["join_column"] = d.JoinColumn;
  j["foreign_key"] = d.ForeignKey;
  j["current_collection"] = d.Metadata.CurrentCollection;
  j["join_table_path"] = d.Metadata.JoinTablePath;
  j["join_column_path"] = d.Metadata.JoinColumnPath;
  j["foreign_key_path"] = d.Metadata.ForeignKeyPath;
  j["columns"] = list(d.Columns);
}
void from_json(const nlohmann::json& j, DatasetJoin& d) {
  read(j, "id", d.Id);
  read(j, "dataset_id", d.DatasetId);
  read(j, "name", d.Name);
  read(j, "scheme", d.Scheme);
  read(j, "join_type", d.JoinType);
  read(j, "join_table", d.JoinTable);
  read(j, "join_column", d.JoinColumn);
  read(j, "foreign_key", d.ForeignKey);
  read(j, "current_collection", d.Metadata.CurrentCollection);
  read(j, "join_table_path", d.Metadata.JoinTablePath);
  read(j, "join_column_path", d.Metadata.JoinColumnPath);
  read(j, "foreign_key_path", d.Metadata.ForeignKeyPath);
  read(j, "columns", d.Columns);
}
void to_json(nlohmann::ordered_json& j, const DatasetLocal& l) {
  j = nlohmann::ordered_json::object();
  JsonWriterVisitor w{j};
  const_cast<DatasetLocal&>(l).columns(w);
}
void from_json(const nlohmann::json& j, DatasetLocal& l) {
  JsonReaderVisitor r{j};
  l.columns(r);
}
void to_json(nlohmann::ordered_json& j, const DatasetLock& l) {
  j = nlohmann::ordered_json{{"owner_id", l.OwnerId}, {"dataset_id", l.DatasetId}};
}
void from_json(const nlohmann::json& j, DatasetLock& l) {
  read(j, "owner_id", l.OwnerId);
  read(j, "dataset_id", l.DatasetId);
}

void to_json(nlohmann::ordered_json& j, const Dataset& d) {
  j = nlohmann::ordered_json::object();
  put_base(j, d.Base);
  json_helpers::put_opt(j, "last_update_data", d.LastUpdateData);
  j["name"] = d.Name;
  j["comment"] = d.Comment;
  j["state"] = static_cast<std::int64_t>(d.State);
  j["type"] = d.DatasetType;
  j["error_message"] = d.ErrorMessage;
  j["join"] = list(d.Join);
  json_helpers::put_opt(j, "local_id", d.LocalId);
  json_helpers::put_opt(j, "local", d.Local);
  j["fields"] = list(d.Fields);
  json_helpers::put_opt(j, "datasource_id", d.DatasourceId);
  json_helpers::put_opt(j, "datasource", d.Datasource);
  j["columns"] = list(d.Columns);
  json_helpers::put_opt(j, "owner", d.Owner);
  json_helpers::put_opt(j, "lock", d.DatasetLock);
  j["metadata"] = nlohmann::ordered_json{{"count", d.Metadata.Count}};
  j["data_access_restriction"] = d.DataAccessRestriction;
  j["internal"] = d.Internal;
}

void from_json(const nlohmann::json& j, Dataset& d) {
  get_base(j, d.Base);
  read(j, "last_update_data", d.LastUpdateData);
  read(j, "name", d.Name);
  read(j, "comment", d.Comment);
  if (auto it = j.find("state"); it != j.end() && it->is_number_integer())
    d.State = static_cast<DatasetState>(it->get<std::int64_t>());
  read(j, "type", d.DatasetType);
  read(j, "error_message", d.ErrorMessage);
  read(j, "join", d.Join);
  read(j, "local_id", d.LocalId);
  read(j, "local", d.Local);
  read(j, "fields", d.Fields);
  read(j, "datasource_id", d.DatasourceId);
  read(j, "datasource", d.Datasource);
  read(j, "columns", d.Columns);
  read(j, "owner", d.Owner);
  read(j, "lock", d.DatasetLock);
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) read(*it, "count", d.Metadata.Count);
  read(j, "data_access_restriction", d.DataAccessRestriction);
  read(j, "internal", d.Internal);
}

void to_json(nlohmann::ordered_json& j, const ViewDataset& d) {
  to_json(j, d.Dataset);
  j["datasource_name"] = d.DatasourceName;
  j["datasource_type"] = d.DatasourceType;
  j["author"] = d.Author;
}

void from_json(const nlohmann::json& j, ViewDataset& d) {
  from_json(j, d.Dataset);
  read(j, "datasource_name", d.DatasourceName);
  read(j, "datasource_type", d.DatasourceType);
  read(j, "author", d.Author);
}

}  // namespace manager::internal::models
