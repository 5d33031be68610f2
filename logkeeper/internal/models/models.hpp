#pragma once
// The audit record as stored, as listed, and the list request as the repository takes it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/types/utc_time.hpp"

namespace logkeeper::internal::models {

struct LoggingParam {
  std::string name;
  std::string value;
};

struct Logging {
  std::uint64_t id = 0;
  tools::types::UTCTime create_date;  // zero: the time of the insert
  std::string module_name;
  std::string action;
  std::string remote;
  std::vector<LoggingParam> params;
  std::uint64_t user_id = 0;
};

// A row of the list: the record, the initiator's name and the action's text in the reader's language
// (both empty when the database has none).
struct ViewLoggingWithTranslation {
  Logging logging;
  std::string initiator;
  std::string action_translation;
};

inline nlohmann::ordered_json to_ordered_json(const ViewLoggingWithTranslation& r) {
  nlohmann::ordered_json j;
  const auto& l = r.logging;
  j["id"] = l.id;
  j["create_date"] = nlohmann::ordered_json::parse(l.create_date.marshal_json().value_or("null"));
  j["module_name"] = l.module_name;
  j["action"] = l.action;
  j["remote"] = l.remote;
  auto params = nlohmann::ordered_json::array();
  for (const auto& p : l.params) {
    nlohmann::ordered_json pj;
    pj["name"] = p.name;
    pj["value"] = p.value;
    params.push_back(std::move(pj));
  }
  j["params"] = std::move(params);
  j["user_id"] = l.user_id;
  j["initiator"] = r.initiator;
  j["action_translation"] = r.action_translation;
  return j;
}

struct ListLogsParams {
  int offset = 0;
  int limit = 30;
  std::string search;
  std::string order_by;
  std::string order_direction;
  std::vector<std::string> modules;
  std::string date_from;
  std::string date_to;
  std::vector<std::uint64_t> user_ids;
  std::string language;
  std::string time_zone;
};

}  // namespace logkeeper::internal::models
