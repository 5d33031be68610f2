#pragma once
// The records exchanged with the gateway's registry: the registration (Request) with the service's role
// model, its answer (Response) and a look-up answer (ResponseDiscovery). Written with their keys in the
// order the registry shows them; read leniently (absent or null members keep their empty value).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tools::remote::gateway_client {

// The path every service serves its log file under.
inline constexpr const char* kLogFileRequestPath = "/service/log-file";

struct LabelLanguage {
  std::string region{};
  std::string value{};
  bool operator==(const LabelLanguage&) const = default;
};

struct RoleModelRight {
  std::vector<LabelLanguage> name{};
  int64_t code = 0;  // one bit of the right-code mask
  bool operator==(const RoleModelRight&) const = default;
};

struct RoleModelGroup {
  std::vector<LabelLanguage> name{};
  std::vector<RoleModelRight> rights{};
  int64_t full_access_right_code = 0;
  bool operator==(const RoleModelGroup&) const = default;
};

struct RoleModel {
  std::vector<LabelLanguage> name{};
  std::vector<RoleModelGroup> groups{};
  std::vector<int64_t> default_administrator_codes{};
  std::vector<int64_t> default_analytic_codes{};
  std::vector<int64_t> default_user_codes{};
  bool module_access = false;
  bool operator==(const RoleModel&) const = default;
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
};

struct Response {
  uint64_t uuid = 0;  // a number despite its key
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
};

void to_json(nlohmann::ordered_json& j, const LabelLanguage& v);
void to_json(nlohmann::ordered_json& j, const RoleModelRight& v);
void to_json(nlohmann::ordered_json& j, const RoleModelGroup& v);
void to_json(nlohmann::ordered_json& j, const RoleModel& v);
void to_json(nlohmann::ordered_json& j, const Request& v);
void to_json(nlohmann::ordered_json& j, const ResponseDiscovery& v);
void from_json(const nlohmann::json& j, LabelLanguage& v);
void from_json(const nlohmann::json& j, RoleModelRight& v);
void from_json(const nlohmann::json& j, RoleModelGroup& v);
void from_json(const nlohmann::json& j, RoleModel& v);
void from_json(const nlohmann::json& j, Request& v);
void from_json(const nlohmann::json& j, Response& v);
void from_json(const nlohmann::json& j, ResponseDiscovery& v);

}  // namespace tools::remote::gateway_client
