/*
 * Builds the health answer once, in the constructor, so every request gets the same stored text
 * with status 200.
 */
#include "manager/backend/api/http/client-api/health-check/health_check.hpp"

#include <nlohmann/json.hpp>

namespace manager::api::http::client_api::health_check {

Handler::Handler(std::string version) {
  nlohmann::ordered_json j;
  j["version"] = version.empty() ? "1.0.0" : version;
  j["success"] = 1;
  body_ = j.dump();
}

void Handler::Get(::tools::http::Context& c) const { c.json_text(200, body_); }

}  // namespace manager::api::http::client_api::health_check
