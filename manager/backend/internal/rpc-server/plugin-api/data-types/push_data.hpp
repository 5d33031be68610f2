#pragma once
// The record a load token stands for (the Redis value under the token): which dataset the pushed rows
// belong to, the kind of load and the table they fill. JSON: {"dataset_id":7,"load_data_type":8,
// "collection":"collection_1700000000123456789"}.

#include <cstdint>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::rpc_server::plugin_api::data_types {

// 1 reload by hand, 2 scheduled reload, 3 insert or override, 4 create local, 8 create with a data source,
// 16 replace the query, 32 internal staging dataset.
using LoadDataType = int;

struct PushData {
  std::uint64_t DatasetId = 0;
  int LoadDataType = 0;  // a LoadDataType value
  std::string Collection;
  bool operator==(const PushData&) const = default;
};

std::string ToJSON(const PushData& p);
::tools::platform::Result<PushData> FromJSON(const std::string& text);

}  // namespace manager::internal::rpc_server::plugin_api::data_types
