#pragma once
// GET /api/v1/metrics (the session pool's statistics) and GET /api/health-check.
#include <memory>
#include <string>

#include "common/backend/tools/http/engine.hpp"
#include "services/renderer/internal/selenium-server/selenium_server.hpp"

namespace services::renderer::info_handler {

nlohmann::ordered_json MetricsJSON(const selenium_server::PoolStats& s);
tools::http::Handler Metrics(std::shared_ptr<selenium_server::SeleniumServer> server);
tools::http::Handler HealthCheck(std::string version);

}  // namespace services::renderer::info_handler
