#pragma once
// The gateway's composition root: builds every component once, in order, owns them, and hands its
// ordered shut-down hooks to the service kit.
//
//   auto app = App::Build(cfg, runtime);            // database, registry, clients, handlers, routes
//   app->AttachBroker(runtime);                     // run only: the broker copy of the log
//   app->Start(run);                                // under the kit: own record, first health check,
//                                                   // background loops, server, hooks
//   // tests: app->RegisterSelf(); app->StartServer(ctx); ... app->Shutdown();

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "gateway/api/api.hpp"
#include "gateway/config/config.hpp"
#include "gateway/internal/background-tasks/tasks.hpp"
#include "gateway/internal/cache/discovery-cache/cache_holder.hpp"
#include "gateway/internal/services/statistics-service/statistics_service.hpp"

namespace tools::rabbitmq {
class Connection;
}
namespace tools::remote::logger {
class LogsPublisher;
}

namespace gateway::internal::di {

// Periods of the background loops (shortened by tests).
struct Periods {
  std::chrono::milliseconds health = std::chrono::seconds(30);
  std::chrono::milliseconds statistics = std::chrono::seconds(5);
};

class App final : public tools::service_kit::Service {
 public:
  static tools::platform::Result<std::unique_ptr<App>> Build(const config::Config& cfg,
                                                             tools::service_kit::Runtime& rt) {
    auto app = Build(cfg, rt.log, rt.timers);
    // Statements cut short by a stop are logged as the stop's, not as faults.
    if (app) (*app)->stopping_ = &rt.stop_requested;
    return app;
  }
  static tools::platform::Result<std::unique_ptr<App>> Build(const config::Config& cfg,
                                                             std::shared_ptr<tools::logging::Logger> log,
                                                             tools::platform::TimerService& timers);
  ~App() override;

  // The database connection of the migration runner.
  tools::platform::Result<tools::db::PooledConn> MigrationConn();
  // Opens the broker connection and adds the broker copy to the runtime's log ("di provideRabbit Dial
  // failed").
  tools::platform::Status AttachBroker(tools::service_kit::Runtime& rt);
  // Writes the gateway's own record (by name, so its id survives restarts) and keeps its id.
  tools::platform::Status RegisterSelf();
  void StartBackground(Periods p = {});
  // Listens; the shut-down hook "HTTPServer" (order 1, 10 s) stops the server.
  tools::platform::Status StartServer(const tools::platform::Ctx& base);
  // The run under the kit: the own record and the first health check (a failure of either is fatal),
  // the background loops and the server (a server that cannot listen ends the run), and the hooks.
  tools::platform::Status Start(tools::service_kit::Run& run) override;
  // Tests: runs the hooks as the kit does; false when the whole shut-down overran `total`.
  bool Shutdown(std::chrono::milliseconds total = std::chrono::seconds(30));

  const config::Config& cfg;
  std::shared_ptr<tools::logging::Logger> log;
  // The runtime's stop request (none when built without a runtime).
  std::atomic<const std::atomic<bool>*> stopping_{nullptr};
  std::shared_ptr<tools::db::Pool> db;
  std::shared_ptr<cache::discovery_cache::CacheHolder> discoveryCache;
  std::shared_ptr<services::service_registry::SelfId> self;
  std::shared_ptr<tools::http_client::Client> callClient;
  std::shared_ptr<tools::http_client::Client> proxyClient;
  std::shared_ptr<tools::http_client::Client> generalClient;
  std::shared_ptr<services::statistics_service::Service> statistics;
  std::shared_ptr<api::v1::proxy::UpstreamClient> upstream;
  std::shared_ptr<api::v1::proxy::Handler> proxy;
  std::unique_ptr<background_tasks::HealthCheckTask> health;
  std::unique_ptr<background_tasks::StatisticGetTask> statisticsTask;
  tools::http::Engine engine;
  std::unique_ptr<tools::http::Server> server;

 private:
  App(const config::Config& c, std::shared_ptr<tools::logging::Logger> l) : cfg(c), log(std::move(l)) {}
  // The hooks of the run (the HTTP server's, once it listens).
  void add_hooks(const std::function<void(int, std::string, tools::service_kit::ShutdownHooks::Action,
                                          std::chrono::milliseconds)>& add);
  std::shared_ptr<tools::rabbitmq::Connection> rabbit_;
  std::shared_ptr<tools::remote::logger::LogsPublisher> logsPublisher_;
};

}  // namespace gateway::internal::di
