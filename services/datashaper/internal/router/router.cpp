/*
 * Wires middleware and routes onto the engine in one call.
 */
#include "services/datashaper/internal/router/router.hpp"

#include "services/datashaper/internal/health/health.hpp"
#include "common/backend/tools/http-middleware/middleware.hpp"

namespace services::datashaper::router {

void RegisterHandlers(tools::http::Engine& engine, python_script::Handler& scripts, const std::string& module_token,
                      const std::string& version, std::shared_ptr<tools::logging::Logger> log) {
  engine.use(tools::http_middleware::AccessLog(log));
  engine.use(tools::http_middleware::Recovery(log));
  engine.GET("/api/health-check", health::HealthCheck(version));
  auto& v1 = engine.group("/api/v1");
  // The token check sits on this group alone, so the health check and the swagger route,
  // registered on the engine itself, are not behind it.
  v1.use(tools::http_middleware::ModuleToken(module_token));
  scripts.Register(v1);
  engine.GET("/swagger/*any", health::Swagger());
}

}  // namespace services::datashaper::router
