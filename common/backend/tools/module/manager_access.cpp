/*
 * Converts the manager's access records to and from JSON. Writing emits each field, while reading
 * starts from a default record and fills in what is present and not null, so partial answers are
 * accepted.
 */
#include "common/backend/tools/module/manager_access.hpp"

namespace tools::module {

void to_json(nlohmann::json& j, const ModuleHasAccessResponse& r) {
  j = nlohmann::json{{"error_response_code", r.error_response_code}, {"user_access_info", r.user_access_info}};
}

void from_json(const nlohmann::json& j, ModuleHasAccessResponse& r) {
  // Clears the target first, so a reused object keeps no values from an earlier answer.
  r = {};
  if (auto it = j.find("error_response_code"); it != j.end() && !it->is_null()) r.error_response_code = it->get<int>();
  if (auto it = j.find("user_access_info"); it != j.end() && !it->is_null())
    r.user_access_info = it->get<UserAccessInfo>();
}

void to_json(nlohmann::json& j, const ShareResponse& r) {
  // An unset time_remain is written as an explicit null, which from_json reads back as unset.
  j = nlohmann::json{{"space", r.space},
                     {"source_id", r.source_id},
                     {"hash", r.hash},
                     {"shared_type", r.shared_type},
                     {"time_limit_type", r.time_limit_type},
                     {"time_limit_number", r.time_limit_number},
                     {"time_remain", r.time_remain ? nlohmann::json(*r.time_remain) : nlohmann::json()},
                     {"user_access_info", r.user_access_info}};
}

void from_json(const nlohmann::json& j, ShareResponse& r) {
  r = {};
  // A missing or null field keeps its default, but a value of an incompatible type still throws.
  auto get = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  get("space", r.space);
  get("source_id", r.source_id);
  get("hash", r.hash);
  get("shared_type", r.shared_type);
  get("time_limit_type", r.time_limit_type);
  get("time_limit_number", r.time_limit_number);
  // Assigned only when present, so a remaining time of 0 stays distinct from none.
  if (auto it = j.find("time_remain"); it != j.end() && !it->is_null()) r.time_remain = it->get<std::int64_t>();
  get("user_access_info", r.user_access_info);
}

}  // namespace tools::module
