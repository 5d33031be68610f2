/*
 * Builds the service's logger and its object graph, then hands its work to the service kit's run.
 * The constructor wires from the inside out: the daemons' HTTP client, the script service over it,
 * the use case, handler, routes and server, and last the gateway registration. Start opens the
 * server, adds the script collector and the registration as background tasks, and registers three
 * numbered shutdown hooks. InitLogging stands apart from App, which takes its logger, clock and
 * timers from the runtime.
 */
#include "services/datashaper/cmd/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/logging/rotating_file.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "services/datashaper/internal/router/router.hpp"

namespace services::datashaper::cmd {

namespace gw = tools::remote::gateway_client;
using tools::platform::Ctx;
using tools::platform::Status;

// The early returns still give a logger that writes to standard error; only the rotating file is
// missing then. Failing to create the log file is the exception and ends the process with status
// 1.
std::shared_ptr<tools::logging::Logger> InitLogging(const config::LogConfig& cfg) {
  auto log = tools::logging::new_logger();
  auto lvl = tools::logging::level_from_number(static_cast<int>(cfg.lvl));
  // A number that matches no level falls back to Debug.
  log->set_level(lvl ? *lvl : tools::logging::Level::Debug);
  auto f = std::make_shared<tools::logging::TextFormatter>();
  f->timestamp_format = "%Y-%m-%d %H:%M:%S";
  log->set_formatter(f);
  log->set_output(std::make_shared<tools::logging::StderrWriter>());
  std::filesystem::path path(cfg.path);
  std::error_code ec;
  // A bare file name such as "ds.log" has no parent path, so there is no folder to make.
  if (path.has_parent_path()) {
    if (int e = tools::fsutil::MkdirAll(path.parent_path().string(), 0750); e != 0) {
      fmt::print("{}\n", std::strerror(e));
      return log;
    }
  }
  // The file is created here, ahead of the rotating writer, so that its mode is chosen here. A
  // file that already exists skips this branch and keeps its content and mode.
  if (!std::filesystem::exists(path, ec)) {
    // Log files are readable by the service's group only.
    int fd = ::open(cfg.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
      fmt::print(stderr, "logs - Initialize Create failed: {}\n", std::strerror(errno));
      std::exit(1);
    }
    if (::close(fd) != 0) {
      fmt::print("{}\n", std::strerror(errno));
      return log;
    }
  } else if (ec) {
    fmt::print("{}\n", ec.message());
    return log;
  }
  tools::logging::RotatingFileOptions ro;
  ro.filename = cfg.path;
  ro.max_size_bytes = 500ull * 1024 * 1024;
  ro.max_backups = 3;
  ro.max_age_days = 28;
  ro.compress = true;
  auto file = std::make_shared<tools::logging::RotatingFile>(ro);
  // The hook adds the file beside the standard error writer set above, so the two outputs work
  // side by side.
  log->add_hook(std::make_shared<tools::logging::WriterHook>(file, tools::logging::all_levels()));
  return log;
}

// cfg_ and timers_ are references, so the configuration and the timer service must outlive the
// App.
App::App(const config::Config& cfg, tools::service_kit::Runtime& rt)
    : cfg_(cfg), log_(rt.log), clock_(rt.clock), timers_(rt.timers) {
  http_ = tools::remote::NewHTTPClientService();
  // The daemons' client: loopback only, never through a proxy.
  tools::http_client::ClientSettings ds;
  ds.proxy_from_environment = false;
  ds.redirects = tools::http_client::RedirectPolicy::none;
  daemon_http_ = std::make_shared<tools::http_client::Client>(ds);
  // The limit is configured in MiB and shifted into bytes: 64 becomes 64 << 20 = 67,108,864. Zero
  // or a negative number counts as 1.
  daemon_client_ = py_script_client::NewClient(
      daemon_http_, static_cast<std::size_t>(std::max<int64_t>(1, cfg_.py_script.max_answer_mb)) << 20);

  py_script_service::Options o;
  o.python_path = cfg_.py_script.python_path;
  o.daemon_code = cfg_.PythonDaemonCode;
  o.port_range_min = static_cast<int>(cfg_.py_script.port_range_min);
  o.port_range_max = static_cast<int>(cfg_.py_script.port_range_max);
  o.call_timeout = std::chrono::seconds(std::max<int64_t>(1, cfg_.py_script.call_timeout_sec));
  // The floor is applied before the cast, so a negative setting cannot wrap to a huge unsigned
  // limit: -1 or 16 both give 64 MiB.
  o.memory_limit_bytes = static_cast<uint64_t>(std::max<int64_t>(64, cfg_.py_script.memory_limit_mb)) << 20;
  o.cpu_limit_seconds = static_cast<uint64_t>(std::max<int64_t>(1, cfg_.py_script.cpu_limit_sec));
  o.init_timeout = std::chrono::seconds(std::max<int64_t>(1, cfg_.py_script.init_timeout_sec));
  o.max_open_scripts = static_cast<std::size_t>(std::max<int64_t>(1, cfg_.py_script.max_open_scripts));
  scripts_ = std::make_shared<py_script_service::Service>(o, daemon_client_, timers_, log_, clock_);
  use_case_ = python_script_use_case::NewUseCase(scripts_);
  tools::rest_service::Options ro;
  // The lambda holds its own shared pointer to the logger instead of this, so it does not depend
  // on the App's lifetime.
  ro.log_unhandled = [log = log_](const tools::platform::Error& e) { log->error(e.what()); };
  rest_ = tools::rest_service::NewRestService(ro);
  handler_ = std::make_unique<python_script::Handler>(use_case_, rest_);

  engine_ = std::make_unique<tools::http::Engine>();
  router::RegisterHandlers(*engine_, *handler_, cfg_.module.token, config::kVersion, log_);

  tools::http::ServerSettings ss;
  // The server listens on addresses; "localhost" is the loopback interface.
  ss.host = cfg_.http.host == "localhost" ? "127.0.0.1" : cfg_.http.host;
  ss.port = static_cast<uint16_t>(cfg_.http.port);
  // Zero or a negative value leaves the server's own default in place, for the two timeouts and
  // the header size alike.
  if (cfg_.http.read_timeout > 0) ss.read_timeout = std::chrono::seconds(cfg_.http.read_timeout);
  if (cfg_.http.write_timeout > 0) ss.write_timeout = std::chrono::seconds(cfg_.http.write_timeout);
  if (cfg_.http.max_header_size > 0) ss.max_header_bytes = static_cast<std::size_t>(cfg_.http.max_header_size) << 20;
  ss.error_log = [log = log_](std::string_view m) { log->error(std::string(m)); };
  server_ = std::make_unique<tools::http::Server>(*engine_, ss);

  gw::Config gc;
  gc.BackURL = cfg_.module.back_url;
  gc.Name = cfg_.module.name;
  gc.DisplayName = cfg_.module.name;
  gc.ModuleKey = cfg_.module.key;
  gc.DiscoveryAddress = cfg_.discovery.url;
  gc.Version = config::kVersion;
  gc.ModuleToken = cfg_.module.token;
  gateway_ = gw::NewClient(http_, gc, log_);
  registration_ = std::make_unique<tools::service_kit::Registration>(
      gateway_, cfg_.discovery.url, log_, tools::service_kit::RegistrationOptions{.goodbye_without_id = true});
}

// Members are destroyed in reverse order of declaration, so the server goes before the engine it
// was built on, and the engine before the handler.
App::~App() = default;

Status App::Start(tools::service_kit::Run& run) {
  if (cfg_.module.token.empty()) {
    log_->warn("module.token is empty: script requests are not authenticated; forwarded requests are refused");
  }
  auto& shutdown = run.shutdown();
  shutdown.total_limit = std::chrono::seconds(30);
  shutdown.overrun_fails = true;
  tools::service_kit::LogHookSteps(shutdown, log_, "shutdown hook");
  run.on_stopping([log = log_] { log->info("shutting down"); });

  run.go([this](const Ctx& ctx) -> Status {
    scripts_->RunGC(ctx);
    return {};
  });

  // The server starts before the registration task is added, so after a successful start the
  // gateway is told of an address that already listens.
  auto started = server_->start(run.ctx());
  if (!started) {
    log_->errorf("HttpServer Start ListenAndServe failed: {}", started.error().what());
  } else {
    log_->infof("HTTP server listening on {}", server_->address());
  }
  // Hooks run by rising number: requests stop first, then the gateway is told, and the daemons
  // close last, when the server no longer passes calls to them.
  run.on_shutdown(1, "httpServer", [this](const Ctx& ctx) -> Status {
    // The server gets whatever time the hook's context has left, or 10 seconds if the context has
    // no deadline.
    auto st = server_->shutdown(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining().value_or(std::chrono::seconds(10))));
    if (!st) log_->errorf("HttpServer Shutdown failed: {}", st.error().what());
    return st;
  });
  run.go([this](const Ctx& ctx) { return registration_->Run(ctx); });
  run.on_shutdown(2, "serviceRegistry", [this](const Ctx& ctx) { return registration_->Goodbye(ctx); });
  run.on_shutdown(3, "pyDaemons", [this](const Ctx&) -> Status {
    scripts_->CloseAll();
    return {};
  });
  // The start result is returned only here, so a failed start still leaves the tasks and hooks
  // registered.
  return started;
}

}  // namespace services::datashaper::cmd
