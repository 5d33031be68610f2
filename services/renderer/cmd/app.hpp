#pragma once
// The renderer's composition root: builds every component once, in order, owns them, and keeps the
// ordered shut-down hooks.
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "services/datashaper/internal/lifecycle/lifecycle.hpp"
#include "services/renderer/config/config.hpp"
#include "services/renderer/internal/image-converter/image_converter.hpp"
#include "services/renderer/internal/renderer-service/renderer_service.hpp"
#include "services/renderer/internal/selenium-server/selenium_server.hpp"
#include "services/renderer/internal/v1-handler/handler.hpp"

namespace services::renderer::cmd {

class App {
 public:
  // Connects to the broker and adds the broker copy to the logger; a broker that cannot be reached
  // stops the process.
  App(config::Config& cfg, std::shared_ptr<tools::logging::Logger> log, tools::platform::TimerService& timers);
  ~App();
  int Run();

 private:
  config::Config& cfg_;
  std::shared_ptr<tools::logging::Logger> log_;
  tools::platform::TimerService& timers_;
  tools::remote::HTTPClientServicePtr http_;
  tools::remote::gateway_client::InterfacePtr gateway_;
  std::shared_ptr<image_converter::Service> converter_;
  std::shared_ptr<selenium_server::SeleniumServer> selenium_;
  std::shared_ptr<renderer_service::Renderer> renderer_;
  std::unique_ptr<v1_handler::Handler> handler_;
  std::unique_ptr<tools::http::Engine> engine_;
  std::unique_ptr<tools::http::Server> server_;
  std::shared_ptr<tools::rabbitmq::Connection> amqp_;
  std::shared_ptr<tools::remote::logger::LogsPublisher> logs_publisher_;
  tools::logging::AttachedHook<tools::remote::logger::RabbitmqHook> log_hook_;
  datashaper::lifecycle::ShutdownHooks hooks_;
  // Written by the registration task, read by the shut-down hook.
  std::atomic<uint64_t> gateway_id_{0};
};

}  // namespace services::renderer::cmd
