#pragma once
// The service endpoints: the health check and the process's metrics (before authentication), and the live
// statistics page for super users.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::api::http::client_api {
namespace debug {
class Handler;
}
namespace health_check {
class Handler;
}
namespace metrics {
class Handler;
}
}  // namespace manager::api::http::client_api

namespace manager::internal::services::metrics_service {
class Service;
}

namespace manager::cmd::modules {

class ServiceEndpoints final : public Module {
 public:
  explicit ServiceEndpoints(Core& core);
  ~ServiceEndpoints() override;
  std::vector<::manager::api::http::Route> routes() override;

 private:
  std::unique_ptr<::manager::internal::services::metrics_service::Service> stats_;
  std::unique_ptr<::manager::api::http::client_api::health_check::Handler> health_;
  std::unique_ptr<::manager::api::http::client_api::metrics::Handler> metrics_;
  std::unique_ptr<::manager::api::http::client_api::debug::Handler> debug_;
};

}  // namespace manager::cmd::modules
