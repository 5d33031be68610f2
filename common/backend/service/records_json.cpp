#include "common/backend/service/records_json.hpp"

namespace service {

namespace {
template <class T>
void get(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
template <class T>
void get_opt(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) out.reset();
  else out = it->get<T>();
}
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

void to_json(nlohmann::json& j, const LabelLanguage& v) { j = {{"region", v.Region}, {"value", v.Value}}; }
void from_json(const nlohmann::json& j, LabelLanguage& v) {
  get(j, "region", v.Region);
  get(j, "value", v.Value);
}

void to_json(nlohmann::json& j, const FieldValidation& v) { j = {{"type", v.Type}, {"value", v.Value}}; }
void from_json(const nlohmann::json& j, FieldValidation& v) {
  get(j, "type", v.Type);
  get(j, "value", v.Value);
}

void to_json(nlohmann::json& j, const StringFormatParameter& v) { j = {{"name", v.Name}, {"output", v.Output}}; }
void from_json(const nlohmann::json& j, StringFormatParameter& v) {
  get(j, "name", v.Name);
  get(j, "output", v.Output);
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
  get(j, "labels", v.Labels);
  get(j, "placeholder", v.Placeholder);
  get(j, "help", v.Help);
  get(j, "string_format_parameters", v.StringFormatParameters);
  get(j, "type", v.Type);
  get(j, "name", v.Name);
  get(j, "value", v.Value);
  get(j, "multi_value", v.MultiValue);
  get(j, "validation", v.Validation);
  get(j, "keep_secure", v.KeepSecure);
}

void to_json(nlohmann::json& j, const MsTransportInfoResponse& v) {
  j = nlohmann::json::object();
  j["sys_name"] = opt(v.SysName);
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
  get_opt(j, "sys_name", v.SysName);
  get(j, "name", v.Name);
  get(j, "version", v.Version);
  get(j, "type", v.Type);
  get(j, "handlers", v.Handlers);
  get(j, "connect_view", v.ConnectView);
  get(j, "connect_fields", v.ConnectFields);
  get(j, "query_view", v.QueryView);
  get(j, "query_fields", v.QueryFields);
}

void to_json(nlohmann::json& j, const FieldValue& v) {
  j = {{"name", v.Name}, {"value", v.Value}, {"multi_value", v.MultiValue}};
}
void from_json(const nlohmann::json& j, FieldValue& v) {
  get(j, "name", v.Name);
  get(j, "value", v.Value);
  get(j, "multi_value", v.MultiValue);
}

void to_json(nlohmann::json& j, const ResultDatasetList& v) {
  j = {{"id", v.Id}, {"name", v.Name}, {"next", opt(v.Next)}};
}
void from_json(const nlohmann::json& j, ResultDatasetList& v) {
  get(j, "id", v.Id);
  get(j, "name", v.Name);
  get_opt(j, "next", v.Next);
}

}  // namespace service
