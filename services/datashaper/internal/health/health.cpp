#include "services/datashaper/internal/health/health.hpp"

#include <nlohmann/json.hpp>

namespace services::datashaper::health {

tools::http::Handler HealthCheck(std::string version) {
  if (version.empty()) version = "1.0.0";
  return [version](tools::http::Context& c) {
    nlohmann::ordered_json j;
    j["version"] = version;
    j["success"] = 1;
    c.json_ordered(200, j);
  };
}

tools::http::Handler Swagger() {
  return [](tools::http::Context& c) {
    std::string_view rest = c.param("any");
    if (rest == "/doc.json") {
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
      c.json_ordered(200, doc);
      return;
    }
    c.data(200, "text/html; charset=utf-8",
           "<!DOCTYPE html><html><head><title>Platform template service</title></head><body>"
           "<h1>Platform template service 1.0</h1><p>OpenAPI document: <a href=\"doc.json\">doc.json</a></p>"
           "</body></html>");
  };
}

}  // namespace services::datashaper::health
