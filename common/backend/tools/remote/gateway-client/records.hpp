#pragma once
// The records exchanged with the gateway's registry: the registration (Request) with the service's role
// model, its answer (Response) and a look-up answer (ResponseDiscovery). Written with their keys in the
// order the registry shows them; read leniently (absent or null members keep their empty value).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/backend/tools/json/visit.hpp"
#include <string>
#include <vector>

namespace tools::remote::gateway_client {

// The path every service serves its log file under.
inline constexpr const char* kLogFileRequestPath = "/service/log-file";

struct LabelLanguage {
  std::string region{};
  std::string value{};
  bool operator==(const LabelLanguage&) const = default;
  template <class V>
  void visit(V& v) {
    v("region", region);
    v("value", value);
  }
};

struct RoleModelRight {
  std::vector<LabelLanguage> name{};
  int64_t code = 0;  // one bit of the right-code mask
  bool operator==(const RoleModelRight&) const = default;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("code", code);
  }
};

struct RoleModelGroup {
  std::vector<LabelLanguage> name{};
  std::vector<RoleModelRight> rights{};
  int64_t full_access_right_code = 0;
  bool operator==(const RoleModelGroup&) const = default;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("rights", rights);
    v("full_access_right_code", full_access_right_code);
  }
};

struct RoleModel {
  // The model's own label; none (JSON null) for a service that gives its model no label.
  std::optional<std::vector<LabelLanguage>> name{};
  std::vector<RoleModelGroup> groups{};
  std::vector<int64_t> default_administrator_codes{};
  std::vector<int64_t> default_analytic_codes{};
  std::vector<int64_t> default_user_codes{};
  bool module_access = false;
  bool operator==(const RoleModel&) const = default;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("groups", groups);
    v("default_administrator_codes", default_administrator_codes);
    v("default_analytic_codes", default_analytic_codes);
    v("default_user_codes", default_user_codes);
    v("module_access", module_access);
  }
};

// The service's settings for the registry.
struct Config {
  std::string FrontURL{};
  std::string BackURL{};
  std::string Name{};
  std::string DisplayName{};
  int64_t ModuleKey = 0;  // sent as service_type
  std::string DiscoveryAddress{};
  std::string Version{};
  std::string ModuleToken{};  // the service's module token: the registry takes writes only with it
};

struct Request {
  std::string front_url{};
  std::string back_url{};
  std::string version{};
  std::string name{};
  std::string display_name{};
  int64_t service_type = 0;
  std::string log_file_request_path = kLogFileRequestPath;
  RoleModel role_model{};
  template <class V>
  void visit(V& v) {
    v("front_url", front_url);
    v("back_url", back_url);
    v("version", version);
    v("name", name);
    v("display_name", display_name);
    v("service_type", service_type);
    v("log_file_request_path", log_file_request_path);
    v("role_model", role_model);
  }
};

struct Response {
  uint64_t uuid = 0;  // a number despite its key
  template <class V>
  void visit(V& v) {
    v("uuid", uuid);
  }
};

struct ResponseDiscovery {
  uint64_t id = 0;
  std::string front_url{};
  std::string back_url{};
  std::string version{};
  std::string name{};
  int64_t service_type = 0;
  bool status = false;
  std::string log_file_request_path{};
  RoleModel role_model{};
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("front_url", front_url);
    v("back_url", back_url);
    v("version", version);
    v("name", name);
    v("service_type", service_type);
    v("status", status);
    v("log_file_request_path", log_file_request_path);
    v("role_model", role_model);
  }
};

// JSON through each record's member list.
using ::tools::json::from_json;
using ::tools::json::to_json;

}  // namespace tools::remote::gateway_client
