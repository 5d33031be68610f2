#pragma once
// The dashboard's composition root: builds every component once, in order, owns them, and hands its tasks
// and ordered shut-down hooks to the service kit.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/system-logger/system_logger.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/metrics-service/metrics_service.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/service-endpoints/health-check/health_check.hpp"
#include "common/backend/tools/service-endpoints/metrics/metrics.hpp"
#include "common/backend/tools/service-kit/registration.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/config/config.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/renderer_repo.hpp"
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace dashboard::cmd {

using tools::platform::Result;
using tools::platform::Status;

// The application log: text lines on standard error and in log.path, at log.lvl.
std::shared_ptr<tools::logging::Logger> SetupServiceLog(const config::Config& cfg);

// The system and audit loggers carry the instance identifier: 0 from the start, the gateway's once the
// first registration succeeded. Requests before it are logged and audited under instance 0.
// Migrations up to the build version / down to the given one, and the schema check of run, each on a
// connection of its own to the metadata database.
Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log);
Status Downgrade(const config::Config& cfg, const std::string& version, std::shared_ptr<tools::logging::Logger> log);
Result<::migrations::Fulfilment> CheckDB(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log);

class InstanceLoggers {
 public:
  InstanceLoggers(std::vector<std::shared_ptr<tools::logging::Hook>> system_hooks,
                  std::vector<std::shared_ptr<tools::logging::Hook>> audit_hooks, std::string remote);
  void set_instance(std::uint64_t id);
  std::shared_ptr<tools::logging::LineLogger> system() const;
  tools::logging::user_logger::UserLogger audit() const;

 private:
  class SystemLine;
  void build(std::uint64_t id);
  std::vector<std::shared_ptr<tools::logging::Hook>> system_hooks_;
  std::vector<std::shared_ptr<tools::logging::Hook>> audit_hooks_;
  std::string remote_;
  mutable std::mutex m_;
  std::shared_ptr<tools::logging::system_logger::SystemLogger> system_;
  std::optional<tools::logging::user_logger::UserLogger> audit_;
  std::shared_ptr<SystemLine> line_;
};

class App final : public tools::service_kit::Service {
 public:
  static Result<std::unique_ptr<App>> Build(const config::Config& cfg, tools::service_kit::Runtime& rt);
  ~App() override;

  // Tasks: the consumer server, the HTTP server, the registration loop; hooks RabbitMQServer (1),
  // HTTPServer (2), ServiceRegistry (3), 10 s each and 30 s in all.
  Status Start(tools::service_kit::Run& run) override;

  api::http::Router& router() { return *router_; }

 private:
  App(const config::Config& cfg, tools::service_kit::Runtime& rt);
  Status build();

  const config::Config& cfg_;
  tools::service_kit::Runtime& rt_;
  std::shared_ptr<tools::logging::Logger> log_;

  std::shared_ptr<tools::remote::logger::LogsPublisher> logs_publisher_;
  std::unique_ptr<InstanceLoggers> loggers_;

  std::unique_ptr<tools::service_kit::Registration> registration_;
  std::unique_ptr<tools::module::DefaultCacheBackend> auth_cache_;
  std::unique_ptr<tools::metrics_service::Service> stats_;
  std::unique_ptr<tools::service_endpoints::health_check::Handler> health_;
  std::unique_ptr<tools::service_endpoints::metrics::Handler> metrics_;
  // The core, then the feature modules in the order they were built: each may hold references to the ones
  // before it, so they go in the reverse order, before the core.
  std::unique_ptr<modules::Core> core_;
  std::vector<std::unique_ptr<modules::Module>> modules_;
  template <class M>
  M& add(std::unique_ptr<M> m) {
    M& ref = *m;
    modules_.push_back(std::move(m));
    return ref;
  }
  std::unique_ptr<api::http::Router> router_;
  std::shared_ptr<tools::rabbitmq::Server> amqp_server_;
  std::unique_ptr<tools::http::Server> http_server_;
  std::atomic<bool> stopping_{false};
};

int entry(int argc, char** argv);

}  // namespace dashboard::cmd
