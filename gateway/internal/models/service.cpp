/*
 * Turns service records into JSON for output and role models into JSON text for storage and back.
 * Value() and Scan() are a pair: what one writes to the role_model column the other must be able
 * to read, so a renamed key in a visit() method also affects rows already stored.
 */
#include "gateway/internal/models/service.hpp"

#include "common/backend/tools/json/json_read.hpp"

namespace gateway::internal::models {

using tools::json::read_member;
using tools::platform::fail;

nlohmann::ordered_json time_json(const UTCTime& t) {
  auto s = t.utc().format_rfc3339();
  if (!s) return nullptr;
  return *s;
}

void to_json(nlohmann::ordered_json& j, const Service& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.Id;
  j["create_date"] = time_json(v.CreateDate);
  j["update_date"] = time_json(v.UpdateDate);
  j["version"] = v.Version;
  j["display_name"] = v.DisplayName;
  j["front_url"] = v.FrontURL;
  j["back_url"] = v.BackURL;
  j["name"] = v.Name;
  j["type"] = v.Type;
  j["status"] = v.Status;
  j["log_file_request_path"] = v.LogFileRequestPath;
  j["role_model"] = v.RoleModel_;
}

// The conversion goes through the shared to_json, which takes its keys from RoleModel::visit.
std::string RoleModel::Value() const {
  nlohmann::ordered_json j = *this;
  return j.dump();
}

Result<RoleModel> RoleModel::Scan(const tools::db::Value& v) {
  std::string text;
  // Only binary values are accepted, matching the BYTEA column; a value of another kind, text
  // included, is an error, while NULL gives the empty model.
  if (v.kind() == tools::db::Value::Kind::Bytes) {
    text = v.get_if<tools::db::Bytes>()->data;
  } else if (v.kind() == tools::db::Value::Kind::Null) {
    return RoleModel{};
  } else {
    return fail("RoleModel.Scan(): unexpected data type");
  }
  RoleModel m;
  if (text.empty()) return m;
  // Parsing and field conversion both report by exception, which is turned into a Result error
  // here.
  try {
    nlohmann::json::parse(text).get_to(m);
  } catch (const std::exception& e) {
    return std::unexpected(tools::platform::Error(e.what()).wrap("models RoleModel Scan Unmarshal failed"));
  }
  return m;
}

}  // namespace gateway::internal::models
