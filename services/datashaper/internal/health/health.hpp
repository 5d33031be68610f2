#pragma once
// GET /api/health-check, and the OpenAPI page under /swagger/.
#include <string>

#include "common/backend/tools/http/engine.hpp"

namespace services::datashaper::health {

// {"version": version ("1.0.0" when empty), "success": 1}
tools::http::Handler HealthCheck(std::string version);

// /swagger/doc.json: an OpenAPI 2.0 document ("Platform template service", "1.0") describing the health
// check; any other path below /swagger/ answers a small page that links to it.
tools::http::Handler Swagger();

}  // namespace services::datashaper::health
