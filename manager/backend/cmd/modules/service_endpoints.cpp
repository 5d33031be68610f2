/*
 * Makes the health, metrics and statistics handlers and joins their routes. The metrics handler
 * borrows the service held in stats_, while the statistics page is given a separate instance of
 * its own.
 */
#include "manager/backend/cmd/modules/service_endpoints.hpp"

#include "manager/backend/api/http/client-api/debug/debug.hpp"
#include "common/backend/tools/service-endpoints/health-check/health_check.hpp"
#include "common/backend/tools/service-endpoints/metrics/metrics.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/config/version.hpp"
#include "common/backend/tools/metrics-service/metrics_service.hpp"

namespace manager::cmd::modules {

namespace ah = ::manager::api::http;
namespace metrics_service = ::tools::metrics_service;

ServiceEndpoints::ServiceEndpoints(Core& core) {
  stats_ = metrics_service::NewService(core.log.error_sink());
  health_ = std::make_unique<::tools::service_endpoints::health_check::Handler>(manager::config::kBuildVersion);
  // Takes a raw pointer, so stats_ must be set before this line and outlive the handler. The
  // header declares stats_ first, and members are destroyed in reverse order, so the handler goes
  // before it.
  metrics_ = ::tools::service_endpoints::metrics::NewHandler(stats_.get(), core.rest);
  debug_ = std::make_unique<ah::client_api::debug::Handler>(metrics_service::NewService(core.log.error_sink()));
}

ServiceEndpoints::~ServiceEndpoints() = default;

std::vector<ah::Route> ServiceEndpoints::routes() {
  return join(ah::bind(*health_, ah::health_check_routes()), ah::bind(*metrics_, ah::metrics_routes()),
              ah::bind(*debug_, ah::debug_routes()));
}

}  // namespace manager::cmd::modules
