#include "common/backend/service/records_json.hpp"
#include "common/backend/tools/json/json_read.hpp"

using ::tools::json::read_member;
using ::tools::json::or_null;

namespace service {

void to_json(nlohmann::json& j, const LabelLanguage& v) { j = {{"region", v.Region}, {"value", v.Value}}; }
void from_json(const nlohmann::json& j, LabelLanguage& v) {
  read_member(j, "region", v.Region);
  read_member(j, "value", v.Value);
}

void to_json(nlohmann::json& j, const FieldValidation& v) { j = {{"type", v.Type}, {"value", v.Value}}; }
void from_json(const nlohmann::json& j, FieldValidation& v) {
  read_member(j, "type", v.Type);
  read_member(j, "value", v.Value);
}

void to_json(nlohmann::json& j, const StringFormatParameter& v) { j = {{"name", v.Name}, {"output", v.Output}}; }
void from_json(const nlohmann::json& j, StringFormatParameter& v) {
  read_member(j, "name", v.Name);
  read_member(j, "output", v.Output);
}

void to_json(nlohmann::json& j, const FieldInfo& v) {
  j = nlohmann::json::object();
  j["labels"] = v.Labels;
  j["placeholder"] = v.Placeholder;
  j["help"] = v.Help;
  j["string_format_parameters"] = v.StringFormatParameters;
  j["type"] = v.Type;
  j["name"] = v.Name;
  j["value"] = v.Value;
  j["multi_value"] = v.MultiValue;
  j["validation"] = v.Validation;
  j["keep_secure"] = v.KeepSecure;
}
void from_json(const nlohmann::json& j, FieldInfo& v) {
  read_member(j, "labels", v.Labels);
  read_member(j, "placeholder", v.Placeholder);
  read_member(j, "help", v.Help);
  read_member(j, "string_format_parameters", v.StringFormatParameters);
  read_member(j, "type", v.Type);
  read_member(j, "name", v.Name);
  read_member(j, "value", v.Value);
  read_member(j, "multi_value", v.MultiValue);
  read_member(j, "validation", v.Validation);
  read_member(j, "keep_secure", v.KeepSecure);
}

void to_json(nlohmann::json& j, const MsTransportInfoResponse& v) {
  j = nlohmann::json::object();
  j["sys_name"] = or_null(v.SysName);
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["type"] = v.Type;
  j["handlers"] = v.Handlers;
  j["connect_view"] = v.ConnectView;
  j["connect_fields"] = v.ConnectFields;
  j["query_view"] = v.QueryView;
  j["query_fields"] = v.QueryFields;
}
void from_json(const nlohmann::json& j, MsTransportInfoResponse& v) {
  read_member(j, "sys_name", v.SysName);
  read_member(j, "name", v.Name);
  read_member(j, "version", v.Version);
  read_member(j, "type", v.Type);
  read_member(j, "handlers", v.Handlers);
  read_member(j, "connect_view", v.ConnectView);
  read_member(j, "connect_fields", v.ConnectFields);
  read_member(j, "query_view", v.QueryView);
  read_member(j, "query_fields", v.QueryFields);
}

void to_json(nlohmann::json& j, const FieldValue& v) {
  j = {{"name", v.Name}, {"value", v.Value}, {"multi_value", v.MultiValue}};
}
void from_json(const nlohmann::json& j, FieldValue& v) {
  read_member(j, "name", v.Name);
  read_member(j, "value", v.Value);
  read_member(j, "multi_value", v.MultiValue);
}

void to_json(nlohmann::json& j, const ResultDatasetList& v) {
  j = {{"id", v.Id}, {"name", v.Name}, {"next", or_null(v.Next)}};
}
void from_json(const nlohmann::json& j, ResultDatasetList& v) {
  read_member(j, "id", v.Id);
  read_member(j, "name", v.Name);
  read_member(j, "next", v.Next);
}

}  // namespace service
