#pragma once
// GET /api/v1/metrics: the process's processor and memory shares, {"cpu":..,"memory":..}.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/metrics-service/metrics_service.hpp"

namespace tools::service_endpoints::metrics {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Metrics(::tools::http::Context& c) = 0;
};

// Stops the process with "is nil!" when a dependency is missing.
std::unique_ptr<Handler> NewHandler(::tools::metrics_service::Service* stats,
                                    std::shared_ptr<::tools::rest_service::Service> rest);

}  // namespace tools::service_endpoints::metrics
