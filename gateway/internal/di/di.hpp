#pragma once
// The gateway's composition root: builds every component once, in order, owns them, and keeps the
// ordered shut-down hooks.
//
//   auto app = App::Build(cfg, log, timers);        // database, registry, clients, handlers, routes
//   app->AttachBroker();                            // run only: the broker copy of the log
//   app->RegisterSelf(); app->health->DoOnce(); app->StartBackground(); app->StartServer(ctx);
//   app->Shutdown();                                // hooks in ascending order, each within its bound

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

struct ShutdownHook {
  std::string name;
  int order = 0;
  std::chrono::milliseconds bound{10000};
  std::function<tools::platform::Status()> fn;
};

// Periods of the background loops (shortened by tests).
struct Periods {
  std::chrono::milliseconds health = std::chrono::seconds(30);
  std::chrono::milliseconds statistics = std::chrono::seconds(5);
};

class App {
 public:
  static tools::platform::Result<std::unique_ptr<App>> Build(const config::Config& cfg,
                                                             std::shared_ptr<tools::logging::Logger> log,
                                                             tools::platform::TimerService& timers);
  ~App();

  // The database connection of the migration runner.
  tools::platform::Result<tools::db::PooledConn> MigrationConn();
  // Opens the broker connection and adds the broker copy to the log ("di provideRabbit Dial failed").
  tools::platform::Status AttachBroker();
  // Writes the gateway's own record (by name, so its id survives restarts) and keeps its id.
  tools::platform::Status RegisterSelf();
  void StartBackground(Periods p = {});
  // Listens; the shut-down hook "HTTPServer" (order 1, 10 s) stops the server.
  tools::platform::Status StartServer(const tools::platform::Ctx& base);
  // Runs the hooks in ascending order (one order together), each within its bound; false when the
  // whole shut-down overran `total`.
  bool Shutdown(std::chrono::milliseconds total = std::chrono::seconds(30));

  const config::Config& cfg;
  std::shared_ptr<tools::logging::Logger> log;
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
  std::vector<ShutdownHook> hooks;

 private:
  App(const config::Config& c, std::shared_ptr<tools::logging::Logger> l) : cfg(c), log(std::move(l)) {}
  std::shared_ptr<tools::rabbitmq::Connection> rabbit_;
  std::shared_ptr<tools::remote::logger::LogsPublisher> logsPublisher_;
  tools::logging::AttachedHook<> logsHook_;
};

}  // namespace gateway::internal::di
