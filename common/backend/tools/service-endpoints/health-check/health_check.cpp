/*
 * Serialises the answer once, at construction, and sends that stored text for each request.
 */
#include "common/backend/tools/service-endpoints/health-check/health_check.hpp"

#include <nlohmann/json.hpp>

namespace tools::service_endpoints::health_check {

Handler::Handler(std::string version) {
  // Ordered JSON keeps version ahead of success.
  nlohmann::ordered_json j;
  j["version"] = version.empty() ? "1.0.0" : version;
  j["success"] = 1;
  body_ = j.dump();
}

void Handler::Get(::tools::http::Context& c) const { c.json_text(200, body_); }

}  // namespace tools::service_endpoints::health_check
