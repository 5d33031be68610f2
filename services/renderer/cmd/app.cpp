#include "services/renderer/cmd/app.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/platform/task_group.hpp"

namespace services::renderer::cmd {

namespace gw = tools::remote::gateway_client;
using tools::platform::Ctx;
using tools::platform::Error;
using tools::platform::Status;

App::App(config::Config& cfg, std::shared_ptr<tools::logging::Logger> log, tools::platform::TimerService& timers)
    : cfg_(cfg), log_(std::move(log)), timers_(timers) {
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
  ro.command_timeout = ro.render_timeout;
  ro.max_window_size = cfg_.driver.max_window_size;
  ro.batch_threads = static_cast<std::size_t>(std::max<std::int64_t>(cfg_.driver.web_driver_pool_max_idle_size, 1));
  renderer_ = renderer_service::NewRenderer(ro, selenium_, converter_, log_);
  handler_ = std::make_unique<v1_handler::Handler>(
      renderer_, converter_, log_, static_cast<std::size_t>(std::max<std::int64_t>(cfg_.driver.max_batch_entries, 0)));
  engine_ = std::make_unique<tools::http::Engine>();
  v1_handler::RegisterRoutes(*engine_, *handler_, selenium_, config::kVersion, log_);

  tools::http::ServerSettings ss;
  // The server listens on addresses; "localhost" is the loopback interface.
  ss.host = cfg_.http.host == "localhost" ? "127.0.0.1" : cfg_.http.host;
  ss.port = static_cast<uint16_t>(cfg_.http.port);
  ss.read_timeout = std::chrono::hours(1);
  ss.write_timeout = std::chrono::hours(1);
  ss.error_log = [l = log_->with_field("app", "http-server")](std::string_view m) { l.error(std::string(m)); };
  server_ = std::make_unique<tools::http::Server>(*engine_, ss);

  // The broker copy of every record.
  std::string url = cfg_.rabbit_mq.url();
  auto dial = [url]() -> tools::platform::Result<std::shared_ptr<tools::rabbitmq::BrokerConnection>> {
    auto c = tools::rabbitmq::Dial(url, "renderer");
    if (!c) return std::unexpected(c.error().wrap("di - provideRabbitmqConnection Dial failed"));
    return c;
  };
  auto bc = dial();
  if (!bc) {
    log_->fatalf("{}", bc.error().wrap("di - provideRabbitmqConnection connFactory failed").what());
    return;
  }
  amqp_ = tools::rabbitmq::Connection::NewConnection(*bc, dial);
  auto pub = tools::remote::logger::NewLogsPublisher(amqp_);
  if (!pub) {
    log_->fatalf("{}", pub.error().wrap("logs_producer - NewLogsPublisher NewLogsPublisher failed").what());
    return;
  }
  logs_publisher_ = *pub;
  // The hook hands records to its own bounded queue: no request waits while the broker is away.
  log_hook_ = tools::logging::AttachedHook<tools::remote::logger::RabbitmqHook>(
      log_, std::make_shared<tools::remote::logger::RabbitmqHook>(logs_publisher_, "renderer",
                                                                  "logger - RabbitmqHook Fire Publish failed"));
}

App::~App() {
  // The last records reach the broker when it is there; then the connection ends any retry still waiting.
  if (log_hook_) log_hook_->flush(std::chrono::seconds(3));
  // The hook (with its thread and the publisher) leaves the process's logger before the connection closes.
  log_hook_.release();
  if (amqp_) amqp_->Close();
}

int App::Run() {
  auto [run_ctx, cancel] = Ctx().with_cancel();
  datashaper::lifecycle::Terminator terminator([cancel = cancel, log = log_](int sig) {
    log->infof("signal {} received, shutting down", sig);
    cancel();
  });
  tools::platform::TaskGroup tasks(run_ctx);

  tasks.go([this](const Ctx&) -> Status {
    if (auto st = selenium_->Start(); !st) {
      log_->errorf("cmd - startSeleniumServer Start failed: {}", st.error().what());
      return std::unexpected(Error("cmd - startSeleniumServer Start failed"));
    }
    return {};
  });
  hooks_.Add("seleniumServer", 3, std::chrono::seconds(10), [this](const Ctx& ctx) -> Status {
    auto st = selenium_->Stop(ctx);
    if (!st) log_->errorf("cmd - startSeleniumServer Stop failed: {}", st.error().what());
    return {};
  });

  auto http_log = log_->with_field("app", "http-server");
  auto started = server_->start(tasks.ctx());
  if (!started) {
    http_log.errorf("cmd - startHttpServer Start failed: {}",
                    started.error().wrap("http HTTPServer Start ListenAndServe failed").what());
    tasks.cancel();
  } else {
    http_log.infof("HTTP server listening on {}", server_->address());
  }
  hooks_.Add("httpServer", 1, std::chrono::seconds(10), [this, http_log](const Ctx& ctx) -> Status {
    http_log.info("stopping http server");
    // Renders still running end now (their browser commands with them), so the server's wait for its
    // handlers is short.
    renderer_->Stop();
    auto st = server_->shutdown(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining().value_or(std::chrono::seconds(10))));
    if (!st)
      http_log.errorf("cmd - startHttpServer Stop failed: {}",
                      st.error().wrap("http HTTPServer Stop Shutdown failed").what());
    return {};
  });

  tasks.go([this](const Ctx& ctx) -> Status {
    tools::backoff::SigmoidBackoff b(15, 0.5, 15);
    for (;;) {
      auto [ok, id] = gateway_->Hello(ctx, cfg_.discovery.url, gw::RoleModel{});
      if (ok) {
        log_->info("service registry success");
        gateway_id_.store(id, std::memory_order_release);
        return {};
      }
      log_->error("registerService Registry failed");
      if (auto st = b.BackoffRetry(ctx); !st) {
        log_->error(st.error().wrap("cmd - registerService BackoffRetry failed").what());
        return {};
      }
    }
  });
  hooks_.Add("serviceRegistry", 2, std::chrono::seconds(10), [this](const Ctx& ctx) -> Status {
    gateway_->Goodbye(ctx, cfg_.discovery.url, gateway_id_.load(std::memory_order_acquire));
    return {};
  });

  while (tasks.ctx().sleep_for(std::chrono::hours(1))) {}
  auto st =
      hooks_.Run(std::chrono::seconds(15), [this](const std::string& name) { log_->infof("shutdown hook {}", name); });
  tasks.cancel();
  auto failed = tasks.wait();
  if (!st) {
    log_->fatalf("cmd - Run Wait failed: {}", st.error().what());
    return 1;
  }
  log_->info("Goodbye");
  return started && failed ? 0 : 1;
}

}  // namespace services::renderer::cmd
