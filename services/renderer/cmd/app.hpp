#pragma once
// The renderer's composition root: builds every component once, in order, owns them, and hands its
// tasks and ordered shut-down hooks to the service kit's run.
#include <memory>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/service-kit/registration.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "services/renderer/config/config.hpp"
#include "services/renderer/internal/image-converter/image_converter.hpp"
#include "services/renderer/internal/renderer-service/renderer_service.hpp"
#include "services/renderer/internal/selenium-server/selenium_server.hpp"
#include "services/renderer/internal/v1-handler/handler.hpp"

namespace services::renderer::cmd {

class App final : public tools::service_kit::Service {
 public:
  // Connects to the broker and adds the broker copy to the runtime's log; a broker that cannot be
  // reached fails the build.
  static tools::platform::Result<std::unique_ptr<tools::service_kit::Service>> Build(const config::Config& cfg,
                                                                                     tools::service_kit::Runtime& rt);
  ~App() override;
  // The WebDriver server, the HTTP server and the registration; hooks httpServer (1), serviceRegistry (2),
  // seleniumServer (3), 10 s each, 15 s in all.
  tools::platform::Status Start(tools::service_kit::Run& run) override;

 private:
  App(const config::Config& cfg, tools::service_kit::Runtime& rt);
  tools::platform::Status connect_broker(tools::service_kit::Runtime& rt);

  const config::Config& cfg_;
  std::shared_ptr<tools::logging::Logger> log_;
  tools::remote::HTTPClientServicePtr http_;
  tools::remote::gateway_client::InterfacePtr gateway_;
  std::unique_ptr<tools::service_kit::Registration> registration_;
  std::shared_ptr<image_converter::Service> converter_;
  std::shared_ptr<selenium_server::SeleniumServer> selenium_;
  std::shared_ptr<renderer_service::Renderer> renderer_;
  std::unique_ptr<v1_handler::Handler> handler_;
  std::unique_ptr<tools::http::Engine> engine_;
  std::unique_ptr<tools::http::Server> server_;
  std::shared_ptr<tools::rabbitmq::Connection> amqp_;
  std::shared_ptr<tools::remote::logger::LogsPublisher> logs_publisher_;
};

}  // namespace services::renderer::cmd
