#include "common/backend/source-plugins/fields.hpp"

namespace source_plugins {

service::FieldInfo FormField(std::string name, std::string type, std::string ru, std::string en, bool required,
                             bool secure, std::string value) {
  service::FieldInfo f;
  f.Labels = {{"ru", std::move(ru)}, {"en", std::move(en)}};
  f.Type = std::move(type);
  f.Name = std::move(name);
  f.Value = std::move(value);
  if (required) f.Validation = {{"required", ""}};
  f.KeepSecure = secure;
  return f;
}

std::string FieldValue(const std::vector<service::FieldValue>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.Name == name) return f.Value;
  return "";
}

service::MsTransportInfoResponse FileSourceInfo(std::string display_name, std::string version) {
  service::MsTransportInfoResponse r;
  r.Name = {{"ru", std::move(display_name)}};
  r.Version = std::move(version);
  r.Type = {2};
  r.Handlers = {};
  r.ConnectView = 0;
  r.QueryView = 1;
  return r;
}

}  // namespace source_plugins
