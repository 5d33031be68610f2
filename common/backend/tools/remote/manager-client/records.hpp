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
#include "common/backend/tools/types/raw_json.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace tools::remote::manager_client {

using app_types::type_module::UserAccessInfo;

// The answer to a token check.
struct ModuleHasAccessResponse {
  int64_t error_response_code = 0;
  UserAccessInfo user_access_info{};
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
};

// The share check's answer: {"row": ShareResponse}.
struct ShareResponseRow {
  ShareResponse row{};
};

struct UserResponse {
  uint64_t id = 0;
  std::string username{};
  std::string first_name{};
  std::string middle_name{};
  std::string last_name{};
  std::string email{};
};

struct GroupResponse {
  uint64_t id = 0;
  std::string name{};
  std::string comment{};
};

struct DatasetResponse {
  uint64_t id = 0;
  std::string name{};
  std::optional<tools::types::UTCTime> last_update_data{};
  int64_t state = 0;         // 0 loading, 1 loaded, 2 error
  int64_t access_right = 0;  // 1 read, 2 edit, 3 full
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
};

struct GetDatasetResponse {
  uint64_t id = 0;
  std::string name{};
  std::optional<tools::types::UTCTime> last_update_data{};
  int64_t state = 0;
  std::vector<Column> columns{};
};

struct DatasetCheckAccessResponse {
  bool hasAccess = false;
};

// A filter of a data request; every member is left out when empty. No nested children.
struct DatasetFilter {
  std::string logical{};
  uint64_t column_id = 0;
  std::string action{};
  nlohmann::json value{};  // null: left out
};
using AggregationFilter = DatasetFilter;

struct AggregationSort {
  uint64_t column_id = 0;
  std::string direction{};
  std::string agg_fn{};
};

struct DataOptionBlockColumn {
  std::optional<int64_t> filter_target{};
  std::optional<std::string> formula{};
  std::string agg_fn{};
  uint64_t column_id = 0;
  std::string action{};
  nlohmann::json value{};
};

struct DataOptionBlock {
  std::string key{};
  std::string agg_fn{};
  std::vector<DataOptionBlockColumn> columns{};
};

struct DataOption {
  uint64_t dataset_id = 0;
  std::string method{};
  nlohmann::json pivot_params{};
  tools::types::RawJSON payload{};  // left out when empty
  std::optional<int64_t> limit{};
  std::optional<int64_t> offset{};
  std::optional<std::string> key{};
  std::optional<std::vector<AggregationFilter>> filters{};
  std::optional<std::vector<AggregationSort>> sort{};
  std::vector<DataOptionBlock> blocks{};
};

struct DatasetDataRequest {
  uint64_t user_id = 0;
  std::optional<std::vector<DatasetFilter>> filters{};
  std::vector<DataOption> data_options{};
  bool get_dataset = false;
  bool get_columns = false;
  std::optional<int64_t> limit{};
  std::optional<int64_t> offset{};
};

struct ColumnResponse {
  std::string name{};
  std::string field_type{};
  int64_t base_type = 0;
  std::string path{};
  std::string source_path{};
  int64_t has_index = 0;
};

struct DatasetDataResponseColumns {
  std::string key{};
  ColumnResponse column{};
};

struct DatasetData {
  std::vector<nlohmann::json> rows{};  // column key -> value
  std::optional<int64_t> total{};
  std::vector<DatasetDataResponseColumns> columns{};
  std::optional<DatasetResponse> dataset{};
};

// Data option key -> its data.
using DatasetDataResponse = std::map<std::string, DatasetData>;

struct SetLogRequest {
  uint64_t user_id = 0;
  std::string remote_address{};
  int64_t action = 0;
  std::string payload{};
};

struct ConnectionParamsResponse {
  std::string address{};
  std::string login{};
  std::string password{};
};

// Writers (keys in order).
void to_json(nlohmann::ordered_json& j, const ModuleHasAccessResponse& v);
void to_json(nlohmann::ordered_json& j, const ShareRequest& v);
void to_json(nlohmann::ordered_json& j, const ShareResponse& v);
void to_json(nlohmann::ordered_json& j, const ShareResponseRow& v);
void to_json(nlohmann::ordered_json& j, const DatasetFilter& v);
void to_json(nlohmann::ordered_json& j, const AggregationSort& v);
void to_json(nlohmann::ordered_json& j, const DataOptionBlockColumn& v);
void to_json(nlohmann::ordered_json& j, const DataOptionBlock& v);
void to_json(nlohmann::ordered_json& j, const DataOption& v);
void to_json(nlohmann::ordered_json& j, const DatasetDataRequest& v);
void to_json(nlohmann::ordered_json& j, const SetLogRequest& v);

// Readers.
void from_json(const nlohmann::json& j, ModuleHasAccessResponse& v);
void from_json(const nlohmann::json& j, ShareRequest& v);
void from_json(const nlohmann::json& j, ShareResponse& v);
void from_json(const nlohmann::json& j, ShareResponseRow& v);
void from_json(const nlohmann::json& j, UserResponse& v);
void from_json(const nlohmann::json& j, GroupResponse& v);
void from_json(const nlohmann::json& j, DatasetResponse& v);
void from_json(const nlohmann::json& j, Column& v);
void from_json(const nlohmann::json& j, GetDatasetResponse& v);
void from_json(const nlohmann::json& j, DatasetCheckAccessResponse& v);
void from_json(const nlohmann::json& j, ColumnResponse& v);
void from_json(const nlohmann::json& j, DatasetDataResponseColumns& v);
void from_json(const nlohmann::json& j, DatasetData& v);
void from_json(const nlohmann::json& j, ConnectionParamsResponse& v);

}  // namespace tools::remote::manager_client
