#include "common/backend/tools/remote/manager-client/records.hpp"

namespace tools::remote::manager_client {

using ojson = nlohmann::ordered_json;

namespace {

template <class T>
void read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
template <class T>
void read(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  T v{};
  it->get_to(v);
  out = std::move(v);
}
template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}
ojson ids(const std::vector<uint64_t>& v) { return ojson(v); }
template <class T>
ojson list(const std::vector<T>& v) {
  ojson a = ojson::array();
  for (const auto& e : v) a.push_back(ojson(e));
  return a;
}
ojson value_of(const nlohmann::json& v) { return ojson::parse(v.dump()); }

}  // namespace

void to_json(ojson& j, const ModuleHasAccessResponse& v) {
  j = ojson{{"error_response_code", v.error_response_code}, {"user_access_info", v.user_access_info}};
}
void to_json(ojson& j, const ShareRequest& v) {
  j = ojson{{"space", v.space},
            {"source_id", v.source_id},
            {"shared_type", v.shared_type},
            {"password", opt(v.password)},
            {"time_limit_type", v.time_limit_type},
            {"time_limit_number", v.time_limit_number},
            {"datasets", ids(v.datasets)}};
}
void to_json(ojson& j, const ShareResponse& v) {
  j = ojson{{"space", v.space},
            {"source_id", v.source_id},
            {"hash", v.hash},
            {"shared_type", v.shared_type},
            {"time_limit_type", v.time_limit_type},
            {"time_limit_number", v.time_limit_number},
            {"time_remain", opt(v.time_remain)},
            {"user_access_info", v.user_access_info}};
}
void to_json(ojson& j, const ShareResponseRow& v) { j = ojson{{"row", v.row}}; }
void to_json(ojson& j, const DatasetFilter& v) {
  j = ojson::object();
  if (!v.logical.empty()) j["logical"] = v.logical;
  if (v.column_id != 0) j["column_id"] = v.column_id;
  if (!v.action.empty()) j["action"] = v.action;
  if (!v.value.is_null()) j["value"] = value_of(v.value);
}
void to_json(ojson& j, const AggregationSort& v) {
  j = ojson{{"column_id", v.column_id}, {"direction", v.direction}, {"agg_fn", v.agg_fn}};
}
void to_json(ojson& j, const DataOptionBlockColumn& v) {
  j = ojson{{"filter_target", opt(v.filter_target)},
            {"formula", opt(v.formula)},
            {"agg_fn", v.agg_fn},
            {"column_id", v.column_id},
            {"action", v.action},
            {"value", value_of(v.value)}};
}
void to_json(ojson& j, const DataOptionBlock& v) {
  j = ojson{{"key", v.key}, {"agg_fn", v.agg_fn}, {"columns", list(v.columns)}};
}
void to_json(ojson& j, const DataOption& v) {
  j = ojson{{"dataset_id", v.dataset_id}, {"method", v.method}, {"pivot_params", value_of(v.pivot_params)}};
  if (!v.payload.empty()) j["payload"] = v.payload;
  if (v.limit) j["limit"] = *v.limit;
  if (v.offset) j["offset"] = *v.offset;
  if (v.key) j["key"] = *v.key;
  if (v.filters) j["filters"] = list(*v.filters);
  if (v.sort) j["sort"] = list(*v.sort);
  j["blocks"] = list(v.blocks);
}
void to_json(ojson& j, const DatasetDataRequest& v) {
  j = ojson{{"user_id", v.user_id}};
  if (v.filters) j["filters"] = list(*v.filters);
  j["data_options"] = list(v.data_options);
  j["get_dataset"] = v.get_dataset;
  j["get_columns"] = v.get_columns;
  if (v.limit) j["limit"] = *v.limit;
  if (v.offset) j["offset"] = *v.offset;
}
void to_json(ojson& j, const SetLogRequest& v) {
  j = ojson{{"user_id", v.user_id}, {"remote_address", v.remote_address}, {"action", v.action}, {"payload", v.payload}};
}

void from_json(const nlohmann::json& j, ModuleHasAccessResponse& v) {
  read(j, "error_response_code", v.error_response_code);
  read(j, "user_access_info", v.user_access_info);
}
void from_json(const nlohmann::json& j, ShareRequest& v) {
  read(j, "space", v.space);
  read(j, "source_id", v.source_id);
  read(j, "shared_type", v.shared_type);
  read(j, "password", v.password);
  read(j, "time_limit_type", v.time_limit_type);
  read(j, "time_limit_number", v.time_limit_number);
  read(j, "datasets", v.datasets);
}
void from_json(const nlohmann::json& j, ShareResponse& v) {
  read(j, "space", v.space);
  read(j, "source_id", v.source_id);
  read(j, "hash", v.hash);
  read(j, "shared_type", v.shared_type);
  read(j, "time_limit_type", v.time_limit_type);
  read(j, "time_limit_number", v.time_limit_number);
  read(j, "time_remain", v.time_remain);
  read(j, "user_access_info", v.user_access_info);
}
void from_json(const nlohmann::json& j, ShareResponseRow& v) { read(j, "row", v.row); }
void from_json(const nlohmann::json& j, UserResponse& v) {
  read(j, "id", v.id);
  read(j, "username", v.username);
  read(j, "first_name", v.first_name);
  read(j, "middle_name", v.middle_name);
  read(j, "last_name", v.last_name);
  read(j, "email", v.email);
}
void from_json(const nlohmann::json& j, GroupResponse& v) {
  read(j, "id", v.id);
  read(j, "name", v.name);
  read(j, "comment", v.comment);
}
void from_json(const nlohmann::json& j, DatasetResponse& v) {
  read(j, "id", v.id);
  read(j, "name", v.name);
  read(j, "last_update_data", v.last_update_data);
  read(j, "state", v.state);
  read(j, "access_right", v.access_right);
}
void from_json(const nlohmann::json& j, Column& v) {
  read(j, "id", v.id);
  read(j, "create_date", v.create_date);
  read(j, "update_date", v.update_date);
  read(j, "name", v.name);
  read(j, "field_type", v.field_type);
  read(j, "base_type", v.base_type);
  read(j, "Path", v.Path);
  read(j, "SourcePath", v.SourcePath);
  read(j, "HasIndex", v.HasIndex);
  read(j, "Order", v.Order);
  read(j, "OwnerId", v.OwnerId);
}
void from_json(const nlohmann::json& j, GetDatasetResponse& v) {
  read(j, "id", v.id);
  read(j, "name", v.name);
  read(j, "last_update_data", v.last_update_data);
  read(j, "state", v.state);
  read(j, "columns", v.columns);
}
void from_json(const nlohmann::json& j, DatasetCheckAccessResponse& v) { read(j, "hasAccess", v.hasAccess); }
void from_json(const nlohmann::json& j, ColumnResponse& v) {
  read(j, "name", v.name);
  read(j, "field_type", v.field_type);
  read(j, "base_type", v.base_type);
  read(j, "path", v.path);
  read(j, "source_path", v.source_path);
  read(j, "has_index", v.has_index);
}
void from_json(const nlohmann::json& j, DatasetDataResponseColumns& v) {
  read(j, "key", v.key);
  read(j, "column", v.column);
}
void from_json(const nlohmann::json& j, DatasetData& v) {
  read(j, "rows", v.rows);
  read(j, "total", v.total);
  read(j, "columns", v.columns);
  read(j, "dataset", v.dataset);
}
void from_json(const nlohmann::json& j, ConnectionParamsResponse& v) {
  read(j, "address", v.address);
  read(j, "login", v.login);
  read(j, "password", v.password);
}

}  // namespace tools::remote::manager_client
