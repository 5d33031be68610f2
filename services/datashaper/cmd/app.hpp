#pragma once
// datashaper's composition root: builds every component once, in order, owns them, and hands its tasks
// and ordered shut-down hooks to the service kit's run.
#include <memory>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/service-kit/registration.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "services/datashaper/config/config.hpp"
#include "services/datashaper/internal/py-script-client/client.hpp"
#include "services/datashaper/internal/py-script-service/service.hpp"
#include "services/datashaper/internal/python-script-use-case/use_case.hpp"
#include "services/datashaper/internal/python-script/handler.hpp"

namespace services::datashaper::cmd {

class App final : public tools::service_kit::Service {
 public:
  App(const config::Config& cfg, tools::service_kit::Runtime& rt);
  ~App() override;
  // The daemons' collector, the HTTP server and the registration; hooks httpServer (1), serviceRegistry
  // (2), pyDaemons (3), 10 s each, 30 s in all. A server that cannot start ends the run (status 1).
  tools::platform::Status Start(tools::service_kit::Run& run) override;

 private:
  const config::Config& cfg_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::shared_ptr<tools::platform::Clock> clock_;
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
  std::unique_ptr<tools::service_kit::Registration> registration_;
};

// Logging to standard error and the rotating file of log.path.
std::shared_ptr<tools::logging::Logger> InitLogging(const config::LogConfig& cfg);

}  // namespace services::datashaper::cmd
