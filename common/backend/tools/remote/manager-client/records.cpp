#include "common/backend/tools/remote/manager-client/records.hpp"
#include "common/backend/tools/json/json_read.hpp"

using ::tools::json::read_member;

namespace tools::remote::manager_client {

using ojson = nlohmann::ordered_json;

namespace {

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
  read_member(j, "error_response_code", v.error_response_code);
  read_member(j, "user_access_info", v.user_access_info);
}
void from_json(const nlohmann::json& j, ShareRequest& v) {
  read_member(j, "space", v.space);
  read_member(j, "source_id", v.source_id);
  read_member(j, "shared_type", v.shared_type);
  read_member(j, "password", v.password);
  read_member(j, "time_limit_type", v.time_limit_type);
  read_member(j, "time_limit_number", v.time_limit_number);
  read_member(j, "datasets", v.datasets);
}
void from_json(const nlohmann::json& j, ShareResponse& v) {
  read_member(j, "space", v.space);
  read_member(j, "source_id", v.source_id);
  read_member(j, "hash", v.hash);
  read_member(j, "shared_type", v.shared_type);
  read_member(j, "time_limit_type", v.time_limit_type);
  read_member(j, "time_limit_number", v.time_limit_number);
  read_member(j, "time_remain", v.time_remain);
  read_member(j, "user_access_info", v.user_access_info);
}
void from_json(const nlohmann::json& j, ShareResponseRow& v) { read_member(j, "row", v.row); }
void from_json(const nlohmann::json& j, UserResponse& v) {
  read_member(j, "id", v.id);
  read_member(j, "username", v.username);
  read_member(j, "first_name", v.first_name);
  read_member(j, "middle_name", v.middle_name);
  read_member(j, "last_name", v.last_name);
  read_member(j, "email", v.email);
}
void from_json(const nlohmann::json& j, GroupResponse& v) {
  read_member(j, "id", v.id);
  read_member(j, "name", v.name);
  read_member(j, "comment", v.comment);
}
void from_json(const nlohmann::json& j, DatasetResponse& v) {
  read_member(j, "id", v.id);
  read_member(j, "name", v.name);
  read_member(j, "last_update_data", v.last_update_data);
  read_member(j, "state", v.state);
  read_member(j, "access_right", v.access_right);
}
void from_json(const nlohmann::json& j, Column& v) {
  read_member(j, "id", v.id);
  read_member(j, "create_date", v.create_date);
  read_member(j, "update_date", v.update_date);
  read_member(j, "name", v.name);
  read_member(j, "field_type", v.field_type);
  read_member(j, "base_type", v.base_type);
  read_member(j, "Path", v.Path);
  read_member(j, "SourcePath", v.SourcePath);
  read_member(j, "HasIndex", v.HasIndex);
  read_member(j, "Order", v.Order);
  read_member(j, "OwnerId", v.OwnerId);
}
void from_json(const nlohmann::json& j, GetDatasetResponse& v) {
  read_member(j, "id", v.id);
  read_member(j, "name", v.name);
  read_member(j, "last_update_data", v.last_update_data);
  read_member(j, "state", v.state);
  read_member(j, "columns", v.columns);
}
void from_json(const nlohmann::json& j, DatasetCheckAccessResponse& v) { read_member(j, "hasAccess", v.hasAccess); }
void from_json(const nlohmann::json& j, ColumnResponse& v) {
  read_member(j, "name", v.name);
  read_member(j, "field_type", v.field_type);
  read_member(j, "base_type", v.base_type);
  read_member(j, "path", v.path);
  read_member(j, "source_path", v.source_path);
  read_member(j, "has_index", v.has_index);
}
void from_json(const nlohmann::json& j, DatasetDataResponseColumns& v) {
  read_member(j, "key", v.key);
  read_member(j, "column", v.column);
}
void from_json(const nlohmann::json& j, DatasetData& v) {
  read_member(j, "rows", v.rows);
  read_member(j, "total", v.total);
  read_member(j, "columns", v.columns);
  read_member(j, "dataset", v.dataset);
}
void from_json(const nlohmann::json& j, ConnectionParamsResponse& v) {
  read_member(j, "address", v.address);
  read_member(j, "login", v.login);
  read_member(j, "password", v.password);
}

}  // namespace tools::remote::manager_client
