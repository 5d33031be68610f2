#pragma once
// Logkeeper's composition root: one place that builds every component once, in order, owns them, and
// hands its tasks and ordered shut-down hooks to the service kit.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/synchronizer/consumer/consumer.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/service-kit/registration.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "common/backend/tools/service-request/service_request.hpp"
#include "logkeeper/api/amqp/logs-amqp/logs_amqp.hpp"
#include "logkeeper/api/http/http.hpp"
#include "logkeeper/config/config.hpp"
#include "logkeeper/internal/logs-service/logs_service.hpp"
#include "logkeeper/internal/logs-use-case/logs_use_case.hpp"
#include "logkeeper/internal/system-logs-repository/system_logs_repository.hpp"
#include "logkeeper/internal/user-logs-repository/user_logs_repository.hpp"

namespace logkeeper::cmd {

using tools::platform::Result;
using tools::platform::Status;

// The process log: text lines on standard error at log.lvl, and every entry also into
// <repository.path>/logkeeper/logkeeper.log (rotated at 500 MB, 3 old files, 28 days, gzip).
std::shared_ptr<tools::logging::Logger> SetupServiceLog(const config::Config& cfg);

// Opens the metadata database (a failure: "cmd provideDb ConnectDB failed") and the Redis client of the
// users mirror's position (a failed first ping: "di provideRedis ConnectRedis failed"). The statement deadlines
// run on timers (the runtime's; nullptr: the pool's own, for the one-off commands).
Result<std::shared_ptr<db_connector::DB>> ProvideDB(const config::Config& cfg,
                                                    std::shared_ptr<tools::logging::Logger> log,
                                                    tools::platform::TimerService* timers = nullptr);
Result<std::shared_ptr<tools::redis::Client>> ProvideRedis(const config::Config& cfg);
// Migrations up to the build version / down to the given one; the schema check of run.
Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log);
Status Downgrade(const config::Config& cfg, const std::string& version, std::shared_ptr<tools::logging::Logger> log);
Result<::migrations::Fulfilment> CheckDB(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log);

class App final : public tools::service_kit::Service {
 public:
  // Builds every component in order; fails with the first component that cannot be built.
  static Result<std::unique_ptr<App>> Build(const config::Config& cfg, tools::service_kit::Runtime& rt);
  ~App() override;

  // Starts the HTTP server, the registration, the users mirror and the AMQP server; the hooks
  // ServiceRegistry (1), RabbitMQServer (2), HTTPServer (3), 10 s each, 30 s in all.
  Status Start(tools::service_kit::Run& run) override;

  // For tests: serves under the kit without watching signals until RequestStop or a failing task.
  Status Run();
  void RequestStop();
  // For tests: how long a resynchronisation of the users mirror waits for an answer (default 60 s).
  void set_mirror_idle_timeout(std::chrono::milliseconds d) { mirror_idle_timeout_ = d; }

 private:
  App(const config::Config& cfg, tools::service_kit::Runtime& rt);
  Status build();
  // The replication consumer of the manager's users into app_users_read_only, bound to the AMQP router.
  Status start_users_mirror();

  const config::Config& cfg_;
  tools::service_kit::Runtime& rt_;
  std::shared_ptr<tools::logging::Logger> log_;

  std::shared_ptr<tools::remote::HTTPClientService> http_client_;
  tools::remote::gateway_client::InterfacePtr gateway_;
  std::unique_ptr<tools::service_kit::Registration> registration_;
  tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::unique_ptr<tools::module::DefaultCacheBackend> auth_cache_;  // share records of auth_
  std::shared_ptr<tools::middleware::AuthMiddleware> auth_;
  std::shared_ptr<tools::service_request::RestService> rest_;
  std::shared_ptr<tools::service_request::MetricsService> metrics_;
  std::shared_ptr<db_connector::DB> db_;
  std::shared_ptr<tools::redis::Client> redis_;
  std::unique_ptr<tools::synchronizer::consumer::Consumer> users_mirror_;
  std::chrono::milliseconds mirror_idle_timeout_{0};
  std::shared_ptr<tools::service_request::Extractor> extractor_;
  std::shared_ptr<internal::system_logs_repository::Repo> system_logs_;
  std::shared_ptr<internal::user_logs_repository::Interface> user_logs_;
  std::shared_ptr<internal::logs_use_case::Interface> use_case_;
  std::shared_ptr<internal::logs_service::Service> zip_;
  std::shared_ptr<api::amqp::logs_amqp::Handler> amqp_handler_;
  std::shared_ptr<tools::rabbitmq::Connection> amqp_conn_;
  std::shared_ptr<tools::rabbitmq::Router> amqp_router_;
  std::shared_ptr<tools::rabbitmq::Server> amqp_server_;
  std::shared_ptr<api::http::logs::Handler> logs_handler_;
  std::unique_ptr<tools::http::Engine> engine_;
  std::unique_ptr<tools::http::Server> http_server_;

  std::stop_source stop_;
  std::atomic<bool> stopping_{false};
};

// The executable's entry: the service kit with logkeeper's spec.
int entry(int argc, char** argv);

}  // namespace logkeeper::cmd
