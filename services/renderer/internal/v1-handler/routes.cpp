/*
 * Puts access logging and recovery on the engine, adds the health and metrics routes outside the
 * group, then hands the handler a group whose guard looks at the module token first.
 */
#include "common/backend/tools/http-middleware/middleware.hpp"
#include "common/backend/tools/platform/secret_compare.hpp"
#include "services/renderer/internal/info-handler/info_handler.hpp"
#include "services/renderer/internal/v1-handler/handler.hpp"

namespace services::renderer::v1_handler {

namespace mw = tools::http_middleware;

void RegisterRoutes(tools::http::Engine& engine, Handler& handler,
                    std::shared_ptr<selenium_server::SeleniumServer> server, const std::string& version,
                    std::shared_ptr<tools::logging::Logger> log, std::string module_token) {
  engine.use(mw::AccessLog(log));
  engine.use(mw::Recovery(log));
  engine.GET("/api/health-check", info_handler::HealthCheck(version));
  engine.GET("/api/v1/metrics", info_handler::Metrics(std::move(server)));
  // The renderer opens pages for its callers: through a proxy only a holder of the module token reaches the
  // render routes.
  auto& renders =
      engine.group("", {[token = std::move(module_token), refuse = mw::RefuseForwarded()](tools::http::Context& c) {
                     // An empty configured token matches no caller: without this check an empty
                     // Module-Token header would equal it.
                     if (!token.empty() && tools::platform::constant_time_equal(c.header("Module-Token"), token))
                       return;
                     // A caller without the right token is left to refuse, so a direct call need
                     // not carry one.
                     refuse(c);
                   }});
  handler.Register(renders);
}

}  // namespace services::renderer::v1_handler
