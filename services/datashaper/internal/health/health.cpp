/*
 * Builds two handlers whose content is settled when they are created: the health answer holds its
 * own copy of the version, and the API page serves a text made once.
 */
#include "services/datashaper/internal/health/health.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/swagger/swagger.hpp"

namespace services::datashaper::health {

tools::http::Handler HealthCheck(std::string version) {
  if (version.empty()) version = "1.0.0";
  return [version](tools::http::Context& c) {
    // ordered_json keeps insertion order, so version is written before success.
    nlohmann::ordered_json j;
    j["version"] = version;
    j["success"] = 1;
    c.json_ordered(200, j);
  };
}

tools::http::Handler Swagger() {
  nlohmann::ordered_json doc;
  doc["swagger"] = "2.0";
  doc["info"] = {{"title", "Platform template service"}, {"version", "1.0"}};
  doc["basePath"] = "/";
  doc["paths"]["/api/health-check"]["get"] = {
      {"summary", "Health check"},
      {"produces", {"application/json"}},
      {"responses",
       {{"200",
         {{"description", "OK"},
          {"schema",
           {{"type", "object"},
            {"properties", {{"version", {{"type", "string"}}}, {"success", {{"type", "integer"}}}}}}}}}}}};
  // dump runs as the lambda is created; a later call returns a copy of that text.
  return tools::swagger::Page([text = doc.dump()] { return std::optional<std::string>(text); });
}

}  // namespace services::datashaper::health
