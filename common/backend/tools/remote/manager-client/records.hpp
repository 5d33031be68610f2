#pragma once
// The records of the manager's module API as the other services exchange them. Written with their keys
// in the order below (optional members left out where noted); read leniently: absent or null members
// keep their empty value, unknown keys are ignored.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/json/presence.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/types/raw_json.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace tools::remote::manager_client {

using app_types::type_module::UserAccessInfo;

// The answer to a token check.
struct ModuleHasAccessResponse {
  int64_t error_response_code = 0;
  UserAccessInfo user_access_info{};
  template <class V>
  void visit(V& v) {
    v("error_response_code", error_response_code);
    v("user_access_info", user_access_info);
  }
};

// A share link's request: space, source, "unlimited" / "password" / "timeLimit", password (null when
// absent), the time limit and the datasets the link opens.
struct ShareRequest {
  int64_t space = 0;
  uint64_t source_id = 0;
  std::string shared_type{};
  std::optional<std::string> password{};
  std::string time_limit_type{};
  uint64_t time_limit_number = 0;
  std::vector<uint64_t> datasets{};
  template <class V>
  void visit(V& v) {
    v("space", space);
    v("source_id", source_id);
    v("shared_type", shared_type);
    v("password", password);
    v("time_limit_type", time_limit_type);
    v("time_limit_number", time_limit_number);
    v("datasets", datasets);
  }
};

// A share link as the manager answers it (time_remain null for links without a time limit).
struct ShareResponse {
  int64_t space = 0;
  uint64_t source_id = 0;
  std::string hash{};
  std::string shared_type{};
  std::string time_limit_type{};
  uint64_t time_limit_number = 0;
  std::optional<int64_t> time_remain{};
  UserAccessInfo user_access_info{};  // the creator's snapshot
  bool operator==(const ShareResponse&) const = default;
  template <class V>
  void visit(V& v) {
    v("space", space);
    v("source_id", source_id);
    v("hash", hash);
    v("shared_type", shared_type);
    v("time_limit_type", time_limit_type);
    v("time_limit_number", time_limit_number);
    v("time_remain", time_remain);
    v("user_access_info", user_access_info);
  }
};

// The share check's answer: {"row": ShareResponse}.
struct ShareResponseRow {
  ShareResponse row{};
  template <class V>
  void visit(V& v) {
    v("row", row);
  }
};

struct UserResponse {
  uint64_t id = 0;
  std::string username{};
  std::string first_name{};
  std::string middle_name{};
  std::string last_name{};
  std::string email{};
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("username", username);
    v("first_name", first_name);
    v("middle_name", middle_name);
    v("last_name", last_name);
    v("email", email);
  }
};

struct GroupResponse {
  uint64_t id = 0;
  std::string name{};
  std::string comment{};
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
    v("comment", comment);
  }
};

struct DatasetResponse {
  uint64_t id = 0;
  std::string name{};
  std::optional<tools::types::UTCTime> last_update_data{};
  int64_t state = 0;         // 0 loading, 1 loaded, 2 error
  int64_t access_right = 0;  // 1 read, 2 edit, 3 full
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
    v("last_update_data", last_update_data);
    v("state", state);
    v("access_right", access_right);
  }
};

struct Column {
  uint64_t id = 0;
  tools::types::UTCTime create_date{};
  tools::types::UTCTime update_date{};
  std::string name{};
  std::string field_type{};
  int64_t base_type = 0;  // 0 text, 1 number, 2 date-time, 3 boolean
  std::string Path{};
  std::string SourcePath{};
  int16_t HasIndex = 0;
  int64_t Order = 0;
  std::optional<uint64_t> OwnerId{};
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("create_date", create_date);
    v("update_date", update_date);
    v("name", name);
    v("field_type", field_type);
    v("base_type", base_type);
    v("Path", Path);
    v("SourcePath", SourcePath);
    v("HasIndex", HasIndex);
    v("Order", Order);
    v("OwnerId", OwnerId);
  }
};

struct GetDatasetResponse {
  uint64_t id = 0;
  std::string name{};
  std::optional<tools::types::UTCTime> last_update_data{};
  int64_t state = 0;
  std::vector<Column> columns{};
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
    v("last_update_data", last_update_data);
    v("state", state);
    v("columns", columns);
  }
};

struct DatasetCheckAccessResponse {
  bool hasAccess = false;
  template <class V>
  void visit(V& v) {
    v("hasAccess", hasAccess);
  }
};

// A filter of a data request; every member is left out when empty. No nested children.
struct DatasetFilter {
  std::string logical{};
  uint64_t column_id = 0;
  std::string action{};
  nlohmann::json value{};  // null: left out
  template <class V>
  void visit(V& v) {
    v("logical", logical, ::tools::json::kOmitEmpty);
    v("column_id", column_id, ::tools::json::kOmitEmpty);
    v("action", action, ::tools::json::kOmitEmpty);
    v("value", value, ::tools::json::kOmitEmpty);
  }
};

// A client's filter of a data option or a segment: a condition on one column, or, with children, a
// bracketed group of them joined by logical ("AND" or "OR"). Every member is left out when empty.
struct Filter {
  std::string logical{};
  std::optional<uint64_t> column_id{};
  std::string action{};
  nlohmann::json value{};  // null: left out
  std::vector<Filter> child{};
  bool operator==(const Filter&) const = default;
  template <class V>
  void visit(V& v) {
    v("logical", logical, ::tools::json::kOmitEmpty);
    v("column_id", column_id, ::tools::json::kOmitEmpty);
    v("action", action, ::tools::json::kOmitEmpty);
    v("value", value, ::tools::json::kOmitEmpty);
    v("child", child, ::tools::json::kOmitEmpty);
  }
};
using AggregationFilter = Filter;

struct AggregationSort {
  uint64_t column_id = 0;
  std::string direction{};
  std::string agg_fn{};
  template <class V>
  void visit(V& v) {
    v("column_id", column_id);
    v("direction", direction);
    v("agg_fn", agg_fn);
  }
};

struct DataOptionBlockColumn {
  std::optional<int64_t> filter_target{};
  std::optional<std::string> formula{};
  std::string agg_fn{};
  uint64_t column_id = 0;
  std::string action{};
  nlohmann::json value{};
  template <class V>
  void visit(V& v) {
    v("filter_target", filter_target);
    v("formula", formula);
    v("agg_fn", agg_fn);
    v("column_id", column_id);
    v("action", action);
    v("value", value);
  }
};

struct DataOptionBlock {
  std::string key{};
  std::string agg_fn{};
  std::vector<DataOptionBlockColumn> columns{};
  template <class V>
  void visit(V& v) {
    v("key", key);
    v("agg_fn", agg_fn);
    v("columns", columns);
  }
};

struct DataOption {
  uint64_t dataset_id = 0;
  std::string method{};
  nlohmann::json pivot_params{};
  tools::types::RawJSON payload{};  // left out when empty
  std::optional<int64_t> limit{};
  std::optional<int64_t> offset{};
  std::optional<std::string> key{};
  // Kept as received: no key, null and a list are told apart and written back so.
  ::tools::json::Nullable<std::vector<AggregationFilter>> filters{};
  ::tools::json::Nullable<std::vector<AggregationSort>> sort{};
  ::tools::json::PresentList<DataOptionBlock> blocks{};
  template <class V>
  void visit(V& v) {
    v("dataset_id", dataset_id);
    v("method", method);
    v("pivot_params", pivot_params);
    v("payload", payload, ::tools::json::kOmitEmpty);
    v("limit", limit, ::tools::json::kOmitEmpty);
    v("offset", offset, ::tools::json::kOmitEmpty);
    v("key", key, ::tools::json::kOmitEmpty);
    v("filters", filters, ::tools::json::kOmitEmpty);
    v("sort", sort, ::tools::json::kOmitEmpty);
    v("blocks", blocks, ::tools::json::kOmitEmpty);
  }
};

// A data request: the options to answer, each on its own. Its filters are accepted and not applied; each
// option's own filters apply.
struct AggregateScheme {
  std::vector<Filter> filters{};
  std::vector<DataOption> data_options{};
  bool get_dataset = false;
  bool get_columns = false;
  std::optional<int64_t> limit{};   // for options without one
  std::optional<int64_t> offset{};  // for options without one
  template <class V>
  void visit(V& v) {
    v("filters", filters, ::tools::json::kOmitEmpty);
    v("data_options", data_options);
    v("get_dataset", get_dataset);
    v("get_columns", get_columns);
    v("limit", limit, ::tools::json::kOmitEmpty);
    v("offset", offset, ::tools::json::kOmitEmpty);
  }
};

// The same request to the manager's module API, on behalf of a user.
struct DatasetDataRequest : AggregateScheme {
  uint64_t user_id = 0;
  template <class V>
  void visit(V& v) {
    v("user_id", user_id);
    AggregateScheme::visit(v);
  }
};

struct ColumnResponse {
  std::string name{};
  std::string field_type{};
  int64_t base_type = 0;
  std::string path{};
  std::string source_path{};
  int64_t has_index = 0;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("field_type", field_type);
    v("base_type", base_type);
    v("path", path);
    v("source_path", source_path);
    v("has_index", has_index);
  }
};

struct DatasetDataResponseColumns {
  std::string key{};
  ColumnResponse column{};
  template <class V>
  void visit(V& v) {
    v("key", key);
    v("column", column);
  }
};

struct DatasetData {
  std::vector<nlohmann::json> rows{};  // column key -> value
  std::optional<int64_t> total{};
  std::vector<DatasetDataResponseColumns> columns{};
  std::optional<DatasetResponse> dataset{};
  template <class V>
  void visit(V& v) {
    v("rows", rows);
    v("total", total);
    v("columns", columns);
    v("dataset", dataset);
  }
};

// Data option key -> its data.
using DatasetDataResponse = std::map<std::string, DatasetData>;

struct SetLogRequest {
  uint64_t user_id = 0;
  std::string remote_address{};
  int64_t action = 0;
  std::string payload{};
  template <class V>
  void visit(V& v) {
    v("user_id", user_id);
    v("remote_address", remote_address);
    v("action", action);
    v("payload", payload);
  }
};

struct ConnectionParamsResponse {
  std::string address{};
  std::string login{};
  std::string password{};
  template <class V>
  void visit(V& v) {
    v("address", address);
    v("login", login);
    v("password", password);
  }
};

// JSON through each record's member list.
using ::tools::json::from_json;
using ::tools::json::to_json;

}  // namespace tools::remote::manager_client
