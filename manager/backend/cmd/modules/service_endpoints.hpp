#pragma once
// The service endpoints: the health check and the process's metrics (before authentication), and the live
// statistics page for super users.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::api::http::client_api {
namespace debug {
class Handler;
}
}  // namespace manager::api::http::client_api

namespace tools::metrics_service {
class Service;
}
namespace tools::service_endpoints {
namespace health_check {
class Handler;
}
namespace metrics {
class Handler;
}
}  // namespace tools::service_endpoints

namespace manager::cmd::modules {

class ServiceEndpoints final : public Module {
 public:
  explicit ServiceEndpoints(Core& core);
  ~ServiceEndpoints() override;
  std::vector<::manager::api::http::Route> routes() override;

 private:
  std::unique_ptr<::tools::metrics_service::Service> stats_;
  std::unique_ptr<::tools::service_endpoints::health_check::Handler> health_;
  std::unique_ptr<::tools::service_endpoints::metrics::Handler> metrics_;
  std::unique_ptr<::manager::api::http::client_api::debug::Handler> debug_;
};

}  // namespace manager::cmd::modules
