/*
 * Assembles the renderer service and runs its life cycle. Build constructs an App, which wires the
 * gateway registration, browser driver, renderer and HTTP server together, and then connects the
 * message broker that receives a copy of the log. Start launches the driver and the registration
 * through run.go, opens the HTTP server and registers a shutdown step for each of the three. The
 * renderer and the routes share one SeleniumServer, so the state of the driver affects both.
 */
#include "services/renderer/cmd/app.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace services::renderer::cmd {

namespace gw = tools::remote::gateway_client;
namespace kit = tools::service_kit;
using tools::platform::Ctx;
using tools::platform::Error;
using tools::platform::Result;
using tools::platform::Status;

// Only wires objects together; the browser driver and the HTTP server are started in Start. The
// order matters, since each part is handed the ones built before it: driver and converter,
// renderer, handler, routes, server.
App::App(const config::Config& cfg, kit::Runtime& rt) : cfg_(cfg), log_(rt.log) {
  http_ = tools::remote::NewHTTPClientService();
  gw::Config gc;
  gc.BackURL = cfg_.module.back_url;
  gc.Name = "renderer";
  gc.DisplayName = "Renderer";
  gc.ModuleKey = 4;
  gc.DiscoveryAddress = cfg_.discovery.url;
  gc.Version = config::kVersion;
  gc.ModuleToken = cfg_.module.token;
  gateway_ = gw::NewClient(http_, gc, log_);
  registration_ = std::make_unique<kit::Registration>(
      gateway_, cfg_.discovery.url, log_,
      kit::RegistrationOptions{.failure_line = "registerService Registry failed",
                               .stopped_context = "cmd - registerService BackoffRetry failed",
                               .goodbye_without_id = true});

  converter_ = image_converter::NewService();
  selenium_server::Options so;
  so.chrome_driver_path = cfg_.driver.chrome_driver_path;
  so.port = cfg_.driver.selenium_server_port;
  so.log_level = cfg_.log.chrome_driver_log_level;
  so.log_path = cfg_.log.chrome_driver_log_path;
  so.warm_start = static_cast<int>(cfg_.driver.web_driver_pool_warm_start);
  so.max_idle = static_cast<int>(cfg_.driver.web_driver_pool_max_idle_size);
  selenium_ = std::make_shared<selenium_server::SeleniumServer>(so, log_);
  renderer_service::Options ro;
  ro.render_timeout = std::chrono::seconds(cfg_.driver.render_timeout_sec);
  // One browser command may use the whole render budget, but no more than that.
  ro.command_timeout = ro.render_timeout;
  ro.max_window_size = cfg_.driver.max_window_size;
  // Batch threads follow the number of browsers kept idle: 10 gives 10 threads, and 0 or a
  // negative setting gives 1. The clamp comes before the cast because a negative value would turn
  // into a huge unsigned one.
  ro.batch_threads = static_cast<std::size_t>(std::max<std::int64_t>(cfg_.driver.web_driver_pool_max_idle_size, 1));
  renderer_ = renderer_service::NewRenderer(ro, selenium_, converter_, log_);
  // A negative max_batch_entries becomes 0 before the cast to unsigned; -1 would otherwise turn
  // into the largest size_t.
  handler_ = std::make_unique<v1_handler::Handler>(
      renderer_, converter_, log_, static_cast<std::size_t>(std::max<std::int64_t>(cfg_.driver.max_batch_entries, 0)));
  engine_ = std::make_unique<tools::http::Engine>();
  v1_handler::RegisterRoutes(*engine_, *handler_, selenium_, config::kVersion, log_, cfg_.module.token);

  tools::http::ServerSettings ss;
  // The server listens on addresses; "localhost" is the loopback interface.
  ss.host = cfg_.http.host == "localhost" ? "127.0.0.1" : cfg_.http.host;
  ss.port = static_cast<uint16_t>(cfg_.http.port);
  ss.read_timeout = std::chrono::hours(1);
  ss.write_timeout = std::chrono::hours(1);
  // The callback owns its tagged logger, so it does not reach back into the App.
  ss.error_log = [l = log_->with_field("app", "http-server")](std::string_view m) { l.error(std::string(m)); };
  server_ = std::make_unique<tools::http::Server>(*engine_, ss);
}

// The broker is connected in a second step because a constructor cannot return a Status. The
// unique_ptr already owns the App at that point, so leaving early destroys it through ~App.
Result<std::unique_ptr<kit::Service>> App::Build(const config::Config& cfg, kit::Runtime& rt) {
  std::unique_ptr<App> app(new App(cfg, rt));
  KV_CHECK(app->connect_broker(rt));
  return std::unique_ptr<kit::Service>(std::move(app));
}

// The first connection is dialled here, so a broker that cannot be reached makes this step fail.
// The order is fixed: the publisher needs the connection, and the log hook needs the publisher.
Status App::connect_broker(kit::Runtime& rt) {
  // The broker copy of every record.
  std::string url = cfg_.rabbit_mq.url();
  // Captures the address by value, because the connection keeps this function and may call it
  // after connect_broker has returned.
  auto dial = [url]() -> tools::platform::Result<std::shared_ptr<tools::rabbitmq::BrokerConnection>> {
    auto c = tools::rabbitmq::Dial(url, "renderer");
    if (!c) return std::unexpected(c.error().wrap("di - provideRabbitmqConnection Dial failed"));
    return c;
  };
  auto bc = dial();
  if (!bc) return std::unexpected(bc.error().wrap("di - provideRabbitmqConnection connFactory failed"));
  amqp_ = tools::rabbitmq::Connection::NewConnection(*bc, dial, rt.log);
  auto pub = tools::remote::logger::NewLogsPublisher(amqp_);
  if (!pub) return std::unexpected(pub.error().wrap("logs_producer - NewLogsPublisher NewLogsPublisher failed"));
  logs_publisher_ = *pub;
  // The hook hands records to its own bounded queue: no request waits while the broker is away. At the
  // end the last records reach the broker when it is there, then the hook leaves the log before the
  // connection closes.
  rt.attach_log_copy<tools::remote::logger::RabbitmqHook>(
      std::make_shared<tools::remote::logger::RabbitmqHook>(logs_publisher_, "renderer",
                                                            "logger - RabbitmqHook Fire Publish failed"),
      [](tools::remote::logger::RabbitmqHook& h) { h.flush(std::chrono::seconds(3)); });
  return {};
}

// amqp_ is still null when the first dial failed, hence the check.
App::~App() {
  // The connection ends any retry still waiting.
  if (amqp_) amqp_->Close();
}

// The shutdown steps carry the numbers 1 for the HTTP server, 2 for the registration and 3 for the
// browser driver, which is not the order they are registered in. Keep the numbers in mind when
// adding or moving a step.
Status App::Start(kit::Run& run) {
  auto& shutdown = run.shutdown();
  shutdown.total_limit = std::chrono::seconds(15);
  shutdown.overrun_fails = true;
  tools::service_kit::LogHookSteps(shutdown, log_, "shutdown hook");

  // The driver starts as a task of its own, so the HTTP server does not wait for it and can be
  // listening before the browsers are ready.
  run.go([this](const Ctx& ctx) -> Status {
    if (auto st = selenium_->Start(); !st) {
      // A stop during the start-up ends the browser driver before it is ready: the ordinary end.
      if (ctx.done()) {
        log_->infof("cmd - startSeleniumServer stopped before the browsers were ready: {}", st.error().what());
        return {};
      }
      // The cause goes to the log here; the returned error carries only the short text.
      log_->errorf("cmd - startSeleniumServer Start failed: {}", st.error().what());
      return std::unexpected(Error("cmd - startSeleniumServer Start failed"));
    }
    return {};
  });
  run.on_shutdown(3, "seleniumServer", [this](const Ctx& ctx) -> Status {
    auto st = selenium_->Stop(ctx);
    // A failed stop is logged and the step still reports success.
    if (!st) log_->errorf("cmd - startSeleniumServer Stop failed: {}", st.error().what());
    return {};
  });

  auto http_log = log_->with_field("app", "http-server");
  auto started = server_->start(run.ctx());
  if (!started) {
    // A server that fails to start does not end this method at once; the result is kept and
    // returned at the end.
    http_log.errorf("cmd - startHttpServer Start failed: {}",
                    started.error().wrap("http HTTPServer Start ListenAndServe failed").what());
  } else {
    http_log.infof("HTTP server listening on {}", server_->address());
  }
  run.on_shutdown(1, "httpServer", [this, http_log](const Ctx& ctx) -> Status {
    http_log.info("stopping http server");
    // Renders still running end now (their browser commands with them), so the server's wait for its
    // handlers is short.
    renderer_->Stop();
    // The server gets whatever time the step has left, in whole milliseconds, or 10 seconds when
    // the context has no deadline. Stopping the renderer first matters: otherwise this wait could
    // be spent on renders in progress.
    auto st = server_->shutdown(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining().value_or(std::chrono::seconds(10))));
    if (!st)
      http_log.errorf("cmd - startHttpServer Stop failed: {}",
                      st.error().wrap("http HTTPServer Stop Shutdown failed").what());
    return {};
  });

  run.go([this](const Ctx& ctx) { return registration_->Run(ctx); });
  run.on_shutdown(2, "serviceRegistry", [this](const Ctx& ctx) { return registration_->Goodbye(ctx); });
  // Returned last so that the driver launched above has its stop step registered even when the
  // server could not start.
  return started;
}

}  // namespace services::renderer::cmd
