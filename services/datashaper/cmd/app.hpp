#pragma once
// datashaper's composition root: builds every component once, in order, owns them, and keeps the
// ordered shut-down hooks.
#include <memory>
#include <mutex>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "services/datashaper/config/config.hpp"
#include "services/datashaper/internal/lifecycle/lifecycle.hpp"
#include "services/datashaper/internal/py-script-client/client.hpp"
#include "services/datashaper/internal/py-script-service/service.hpp"
#include "services/datashaper/internal/python-script-use-case/use_case.hpp"
#include "services/datashaper/internal/python-script/handler.hpp"

namespace services::datashaper::cmd {

class App {
 public:
  App(config::Config& cfg, std::shared_ptr<tools::logging::Logger> log, tools::platform::TimerService& timers);
  ~App();
  // Serves until SIGINT/SIGTERM or a failing server task, then shuts down; the process's exit status.
  int Run();

 private:
  config::Config& cfg_;
  std::shared_ptr<tools::logging::Logger> log_;
  tools::platform::TimerService& timers_;
  tools::remote::HTTPClientServicePtr http_;
  std::shared_ptr<tools::http_client::Client> daemon_http_;
  py_script_client::InterfacePtr daemon_client_;
  std::shared_ptr<py_script_service::Service> scripts_;
  python_script_use_case::InterfacePtr use_case_;
  std::shared_ptr<tools::rest_service::Service> rest_;
  std::unique_ptr<python_script::Handler> handler_;
  std::unique_ptr<tools::http::Engine> engine_;
  std::unique_ptr<tools::http::Server> server_;
  tools::remote::gateway_client::InterfacePtr gateway_;
  std::mutex gateway_id_m_;  // cfg_.GatewayID: written by the registration task, read at shut-down
  lifecycle::ShutdownHooks hooks_;
};

// Logging to standard error and the rotating file of log.path.
std::shared_ptr<tools::logging::Logger> InitLogging(const config::LogConfig& cfg);

}  // namespace services::datashaper::cmd
