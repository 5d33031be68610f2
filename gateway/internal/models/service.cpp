#include "gateway/internal/models/service.hpp"

#include "common/backend/tools/json/json_read.hpp"

namespace gateway::internal::models {

using tools::json::read_member;
using tools::platform::fail;

void to_json(nlohmann::ordered_json& j, const LanguageField& v) { j = {{"region", v.region}, {"value", v.value}}; }
void to_json(nlohmann::ordered_json& j, const RoleModelRight& v) { j = {{"name", v.name}, {"code", v.code}}; }
void to_json(nlohmann::ordered_json& j, const RoleModelGroup& v) {
  j = {{"name", v.name}, {"rights", v.rights}, {"full_access_right_code", v.full_access_right_code}};
}
void to_json(nlohmann::ordered_json& j, const RoleModel& v) {
  j = nlohmann::ordered_json::object();
  j["groups"] = v.groups;
  j["default_administrator_codes"] = v.default_administrator_codes;
  j["default_analytic_codes"] = v.default_analytic_codes;
  j["default_user_codes"] = v.default_user_codes;
  j["module_access"] = v.module_access;
}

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

void from_json(const nlohmann::json& j, LanguageField& v) {
  read_member(j, "region", v.region);
  read_member(j, "value", v.value);
}
void from_json(const nlohmann::json& j, RoleModelRight& v) {
  read_member(j, "name", v.name);
  read_member(j, "code", v.code);
}
void from_json(const nlohmann::json& j, RoleModelGroup& v) {
  read_member(j, "name", v.name);
  read_member(j, "rights", v.rights);
  read_member(j, "full_access_right_code", v.full_access_right_code);
}
void from_json(const nlohmann::json& j, RoleModel& v) {
  if (!j.is_object()) return;
  read_member(j, "groups", v.groups);
  read_member(j, "default_administrator_codes", v.default_administrator_codes);
  read_member(j, "default_analytic_codes", v.default_analytic_codes);
  read_member(j, "default_user_codes", v.default_user_codes);
  read_member(j, "module_access", v.module_access);
}

std::string RoleModel::Value() const {
  nlohmann::ordered_json j = *this;
  return j.dump();
}

Result<RoleModel> RoleModel::Scan(const tools::db::Value& v) {
  std::string text;
  if (v.kind() == tools::db::Value::Kind::Bytes) {
    text = v.get_if<tools::db::Bytes>()->data;
  } else if (v.kind() == tools::db::Value::Kind::Null) {
    return RoleModel{};
  } else {
    return fail("RoleModel.Scan(): unexpected data type");
  }
  RoleModel m;
  if (text.empty()) return m;
  try {
    nlohmann::json::parse(text).get_to(m);
  } catch (const std::exception& e) {
    return std::unexpected(tools::platform::Error(e.what()).wrap("models RoleModel Scan Unmarshal failed"));
  }
  return m;
}

}  // namespace gateway::internal::models
