/*
 * Converts the registry records to and from JSON with one free function per record and direction,
 * in the form nlohmann::json finds by argument type; Response is only read. Nested records need no
 * explicit call: writing a Request reaches its RoleModel, then the groups, rights and labels, and
 * reading descends the same way through read_member. Writers target ordered_json, so keys come out
 * in the order listed here. A new field has to be added to both the writer and the reader of its
 * record.
 */
#include "common/backend/tools/remote/gateway-client/records.hpp"
#include "common/backend/tools/json/json_read.hpp"

using ::tools::json::read_member;

namespace tools::remote::gateway_client {

// Each inner pair starts with a string, so nlohmann builds an object and not an array of arrays,
// for example {"region":"en","value":"Users"}.
void to_json(nlohmann::ordered_json& j, const LabelLanguage& v) { j = {{"region", v.region}, {"value", v.value}}; }
void to_json(nlohmann::ordered_json& j, const RoleModelRight& v) { j = {{"name", v.name}, {"code", v.code}}; }
void to_json(nlohmann::ordered_json& j, const RoleModelGroup& v) {
  j = {{"name", v.name}, {"rights", v.rights}, {"full_access_right_code", v.full_access_right_code}};
}
// The name key is written even when the optional holds nothing, so every model has the same six
// keys.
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
  read_member(j, "name", v.name);
  read_member(j, "groups", v.groups);
  read_member(j, "default_administrator_codes", v.default_administrator_codes);
  read_member(j, "default_analytic_codes", v.default_analytic_codes);
  read_member(j, "default_user_codes", v.default_user_codes);
  read_member(j, "module_access", v.module_access);
}
// The record is not reset first: where read_member leaves a member alone, a fresh Request keeps
// its preset log_file_request_path, "/service/log-file", and a reused one keeps its earlier value.
void from_json(const nlohmann::json& j, Request& v) {
  read_member(j, "front_url", v.front_url);
  read_member(j, "back_url", v.back_url);
  read_member(j, "version", v.version);
  read_member(j, "name", v.name);
  read_member(j, "display_name", v.display_name);
  read_member(j, "service_type", v.service_type);
  read_member(j, "log_file_request_path", v.log_file_request_path);
  read_member(j, "role_model", v.role_model);
}
void from_json(const nlohmann::json& j, Response& v) { read_member(j, "uuid", v.uuid); }
// Unlike in Request, log_file_request_path starts out empty here, so an answer without it yields
// no default path.
void from_json(const nlohmann::json& j, ResponseDiscovery& v) {
  read_member(j, "id", v.id);
  read_member(j, "front_url", v.front_url);
  read_member(j, "back_url", v.back_url);
  read_member(j, "version", v.version);
  read_member(j, "name", v.name);
  read_member(j, "service_type", v.service_type);
  read_member(j, "status", v.status);
  read_member(j, "log_file_request_path", v.log_file_request_path);
  read_member(j, "role_model", v.role_model);
}

}  // namespace tools::remote::gateway_client
