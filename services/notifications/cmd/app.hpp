#pragma once
// The notification service's composition root: builds every component once, in order, owns them, and
// hands its tasks and ordered shut-down hooks to the service kit (consumer, HTTP server, then
// deregistration with the WebSocket disconnect).

#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/service-kit/registration.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "common/backend/tools/service-request/service_request.hpp"
#include "common/backend/tools/websocket/client/client.hpp"
#include "services/notifications/api/amqp/amqp.hpp"
#include "services/notifications/api/http/http.hpp"
#include "services/notifications/config/config.hpp"

namespace services::notifications::cmd {

using tools::platform::Result;
using tools::platform::Status;

// Text lines on standard error at log.lvl, copied into log.path.
std::shared_ptr<tools::logging::Logger> SetupServiceLog(const config::Config& cfg);
Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log);
// The schema check of run (its failures are logged by the kit as "cmd - checkDB Invoke failed: ...").
Result<::migrations::Fulfilment> CheckDB(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log);

// Test seams: shorter waits.
struct AppOptions {
  api::amqp::Options intake{};
  std::chrono::milliseconds storage_lookup_pause{1000};
  std::function<void(tools::backoff::SigmoidBackoff&)> ws_backoff{};
  std::function<void(tools::backoff::SigmoidBackoff&)> registration_backoff{};
  bool broker_log_hook = true;
};

class App final : public tools::service_kit::Service {
 public:
  static Result<std::unique_ptr<App>> Build(const config::Config& cfg, tools::service_kit::Runtime& rt,
                                            AppOptions options = {});
  ~App() override;
  // Servers and registration; the hooks RabbitMQServer (1), HTTPServer (2), "ServiceRegistry and
  // WSClient" (3, together), 10 s each, 30 s in all.
  Status Start(tools::service_kit::Run& run) override;
  // For tests: the schema check (warnings only) and the run under the kit, without watching signals,
  // until RequestStop or a failing task.
  Status Run(bool force);
  void RequestStop();

 private:
  App(const config::Config& cfg, tools::service_kit::Runtime& rt, AppOptions options);
  Status build();

  const config::Config& cfg_;
  tools::service_kit::Runtime& rt_;
  std::shared_ptr<tools::logging::Logger> log_;
  AppOptions opts_;

  std::shared_ptr<tools::rabbitmq::Connection> amqp_conn_;
  std::shared_ptr<tools::remote::logger::LogsPublisher> logs_publisher_;
  std::shared_ptr<tools::db::Pool> db_;
  std::shared_ptr<tools::service_request::Extractor> extractor_;
  std::shared_ptr<tools::remote::HTTPClientService> http_client_;
  tools::remote::gateway_client::InterfacePtr gateway_;
  std::unique_ptr<tools::service_kit::Registration> registration_;
  tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::unique_ptr<tools::module::DefaultCacheBackend> auth_cache_;  // share records of auth_
  std::shared_ptr<tools::middleware::AuthMiddleware> auth_;
  std::shared_ptr<tools::service_request::RestService> rest_;
  std::shared_ptr<tools::service_request::MetricsService> metrics_;
  tools::websocket::client::ClientExecutors ws_executors_;  // the read loop and handlers of ws_
  std::pair<tools::platform::Ctx, std::function<void()>> ws_ctx_;
  std::shared_ptr<tools::websocket::client::Client> ws_;
  std::shared_ptr<internal::notifications_use_case::UseCase> use_case_;
  std::shared_ptr<api::amqp::Handler> amqp_handler_;
  std::shared_ptr<tools::rabbitmq::Server> amqp_server_;
  std::shared_ptr<api::http::Handler> http_handler_;
  std::unique_ptr<tools::http::Engine> engine_;
  std::unique_ptr<tools::http::Server> http_server_;

  std::stop_source stop_;
  std::atomic<bool> stopping_{false};
  // The deregistration of the shut-down, sent while the WebSocket disconnects (joined by the hook).
  std::jthread goodbye_;
};

int entry(int argc, char** argv);

}  // namespace services::notifications::cmd
