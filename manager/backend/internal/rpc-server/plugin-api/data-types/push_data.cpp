/*
 * Turns a push record into a JSON object and back; both directions must use the same three keys,
 * and unreadable text comes back as an error result, not as an exception.
 */
#include "manager/backend/internal/rpc-server/plugin-api/data-types/push_data.hpp"

#include <nlohmann/json.hpp>

namespace manager::internal::rpc_server::plugin_api::data_types {

std::string ToJSON(const PushData& p) {
  nlohmann::ordered_json j;
  j["dataset_id"] = p.DatasetId;
  j["load_data_type"] = p.LoadDataType;
  j["collection"] = p.Collection;
  return j.dump();
}

::tools::platform::Result<PushData> FromJSON(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return ::tools::platform::fail("invalid character in load token value");
  PushData p;
  // at() throws on a missing key and get() on a value of the wrong type; additional keys are
  // ignored.
  try {
    p.DatasetId = j.at("dataset_id").get<std::uint64_t>();
    p.LoadDataType = j.at("load_data_type").get<int>();
    p.Collection = j.at("collection").get<std::string>();
  } catch (const std::exception& e) {
    return ::tools::platform::fail(std::string("load token value: ") + e.what());
  }
  return p;
}

}  // namespace manager::internal::rpc_server::plugin_api::data_types
