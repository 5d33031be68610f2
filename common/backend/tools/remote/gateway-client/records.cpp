#include "common/backend/tools/remote/gateway-client/records.hpp"

namespace tools::remote::gateway_client {

namespace {
template <class T>
void read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const LabelLanguage& v) { j = {{"region", v.region}, {"value", v.value}}; }
void to_json(nlohmann::ordered_json& j, const RoleModelRight& v) { j = {{"name", v.name}, {"code", v.code}}; }
void to_json(nlohmann::ordered_json& j, const RoleModelGroup& v) {
  j = {{"name", v.name}, {"rights", v.rights}, {"full_access_right_code", v.full_access_right_code}};
}
void to_json(nlohmann::ordered_json& j, const RoleModel& v) {
  j = {{"name", v.name},
       {"groups", v.groups},
       {"default_administrator_codes", v.default_administrator_codes},
       {"default_analytic_codes", v.default_analytic_codes},
       {"default_user_codes", v.default_user_codes},
       {"module_access", v.module_access}};
}
void to_json(nlohmann::ordered_json& j, const Request& v) {
  j = {{"front_url", v.front_url},       {"back_url", v.back_url},
       {"version", v.version},           {"name", v.name},
       {"display_name", v.display_name}, {"service_type", v.service_type},
       {"log_file_request_path", v.log_file_request_path}, {"role_model", v.role_model}};
}
void to_json(nlohmann::ordered_json& j, const ResponseDiscovery& v) {
  j = {{"id", v.id},
       {"front_url", v.front_url},
       {"back_url", v.back_url},
       {"version", v.version},
       {"name", v.name},
       {"service_type", v.service_type},
       {"status", v.status},
       {"log_file_request_path", v.log_file_request_path},
       {"role_model", v.role_model}};
}

void from_json(const nlohmann::json& j, LabelLanguage& v) {
  read(j, "region", v.region);
  read(j, "value", v.value);
}
void from_json(const nlohmann::json& j, RoleModelRight& v) {
  read(j, "name", v.name);
  read(j, "code", v.code);
}
void from_json(const nlohmann::json& j, RoleModelGroup& v) {
  read(j, "name", v.name);
  read(j, "rights", v.rights);
  read(j, "full_access_right_code", v.full_access_right_code);
}
void from_json(const nlohmann::json& j, RoleModel& v) {
  read(j, "name", v.name);
  read(j, "groups", v.groups);
  read(j, "default_administrator_codes", v.default_administrator_codes);
  read(j, "default_analytic_codes", v.default_analytic_codes);
  read(j, "default_user_codes", v.default_user_codes);
  read(j, "module_access", v.module_access);
}
void from_json(const nlohmann::json& j, Request& v) {
  read(j, "front_url", v.front_url);
  read(j, "back_url", v.back_url);
  read(j, "version", v.version);
  read(j, "name", v.name);
  read(j, "display_name", v.display_name);
  read(j, "service_type", v.service_type);
  read(j, "log_file_request_path", v.log_file_request_path);
  read(j, "role_model", v.role_model);
}
void from_json(const nlohmann::json& j, Response& v) { read(j, "uuid", v.uuid); }
void from_json(const nlohmann::json& j, ResponseDiscovery& v) {
  read(j, "id", v.id);
  read(j, "front_url", v.front_url);
  read(j, "back_url", v.back_url);
  read(j, "version", v.version);
  read(j, "name", v.name);
  read(j, "service_type", v.service_type);
  read(j, "status", v.status);
  read(j, "log_file_request_path", v.log_file_request_path);
  read(j, "role_model", v.role_model);
}

}  // namespace tools::remote::gateway_client
