#include "manager/backend/cmd/app.hpp"
#include "manager/backend/cmd/modules/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <signal.h>

#include "common/backend/tools/service-kit/registration.hpp"
#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/platform/task_group.hpp"
#include "manager/backend/api/http/router.hpp"
#include "manager/backend/api/http/routes.hpp"
#include "manager/backend/cmd/modules/auth.hpp"
#include "manager/backend/cmd/modules/browser_push.hpp"
#include "manager/backend/cmd/modules/data_queries.hpp"
#include "manager/backend/cmd/modules/data_restrictions.hpp"
#include "manager/backend/cmd/modules/datasets.hpp"
#include "manager/backend/cmd/modules/datasources.hpp"
#include "manager/backend/cmd/modules/entity_dependencies.hpp"
#include "manager/backend/cmd/modules/filters.hpp"
#include "manager/backend/cmd/modules/plugin_host.hpp"
#include "manager/backend/cmd/modules/replication.hpp"
#include "manager/backend/cmd/modules/roles.hpp"
#include "manager/backend/cmd/modules/scheduler.hpp"
#include "manager/backend/cmd/modules/service_endpoints.hpp"
#include "manager/backend/cmd/modules/shared_links.hpp"
#include "manager/backend/cmd/modules/storage.hpp"
#include "manager/backend/cmd/modules/themes.hpp"
#include "manager/backend/cmd/modules/users.hpp"
#include "manager/backend/cmd/plugins.hpp"
#include "manager/backend/internal/services/dataset-startup-service/dataset_startup_service.hpp"
#include "manager/backend/internal/tools/background-tasks/clear_tmp_job.hpp"

namespace manager::cmd {

using ::tools::platform::Ctx;
using ::tools::platform::Status;
namespace kit = ::tools::service_kit;

// The bound of the start-up repairs (plug-in states, unfinished loads, internal datasets).
constexpr std::chrono::seconds kHousekeepingTimeout{30};

struct App::Parts {
  manager::config::Config* cfg = nullptr;
  // The identifier the gateway gave this run at registration (0 until then): the log streams carry it.
  std::atomic<std::uint64_t> instance_id{0};

  // The core, then the feature modules in the order they were built: each may hold references to the ones
  // before it, so they go in the reverse order, before the core.
  std::unique_ptr<modules::Core> core;
  std::vector<std::unique_ptr<modules::Module>> modules;
  template <class M, class... Args>
  M& add(Args&&... args) {
    auto m = std::make_unique<M>(std::forward<Args>(args)...);
    M& ref = *m;
    modules.push_back(std::move(m));
    return ref;
  }
  // The modules App::Run reaches by type.
  modules::BrowserPush* push = nullptr;
  modules::PluginHost* plugin_host = nullptr;
  modules::EntityDependencies* entity_dependencies = nullptr;
  modules::Replication* replication = nullptr;
  modules::Scheduler* scheduler = nullptr;
  modules::Filters* filters = nullptr;

  // HTTP surface
  std::unique_ptr<api::http::Router> router;
  std::unique_ptr<::tools::http::Server> http_server;

  // start-up repairs and background jobs
  std::unique_ptr<internal::services::dataset_startup_service::Service> dataset_startup;
  std::unique_ptr<internal::tools::background_tasks::ClearTmpJob> cleaner;
  std::unique_ptr<kit::Registration> registration;

  ~Parts() {
    registration.reset();
    cleaner.reset();
    http_server.reset();
    router.reset();
    while (!modules.empty()) modules.pop_back();
  }
};

App::App(State& state) : state_(state), p_(std::make_unique<Parts>()) {}

// The loggers outlive the parts (the entry point and the runtime hold them): a broker hook left in them would keep its
// delivery thread, the logs publisher and the broker connection (with its watcher, which reconnects while the broker is
// away) running into the process's exit, where they write through loggers the exit has already destroyed. So what still
// writes audit records (the after-answer work) drains first, the loggers go back to their local outputs, and the hooks
// are let go here, as their last owner: each hands on what it holds (a few seconds at most while the broker is away)
// and joins its thread while the connection still exists. The parts follow, the last built first.
App::~App() {
  Parts& p = *p_;
  if (p.core) {
    auto& core = *p.core;
    if (core.after_answer) core.after_answer->stop(::tools::platform::Executor::StopMode::drain);
    const std::uint64_t instance_id = p.instance_id.load();
    core.log.logs->Initialize({}, instance_id);
    core.audit->Initialize({}, instance_id);
    core.log_hooks = {};
  }
  p_.reset();
}

std::unique_ptr<App> App::Build(State& state, kit::Runtime& rt) {
  std::unique_ptr<App> app(new App(state));
  Parts& p = *app->p_;
  p.cfg = state.cfg;
  auto& cfg = *p.cfg;

  // The core (connections first), then one line per feature module, handed what it builds on.
  p.core = modules::BuildCore(cfg, log_settings_of(cfg), rt, state.system_logs);
  auto& core = *p.core;
  p.add<modules::ServiceEndpoints>(core);
  p.push = &p.add<modules::BrowserPush>(core);
  auto& storage = p.add<modules::Storage>(core, *p.push);
  p.add<modules::Themes>(core, storage);
  p.plugin_host = &p.add<modules::PluginHost>(core, *p.push, storage, plugin_host_settings(cfg));
  p.add<modules::Datasources>(core, *p.plugin_host);
  p.entity_dependencies = &p.add<modules::EntityDependencies>(core);
  p.replication = &p.add<modules::Replication>(core);
  auto& roles = p.add<modules::Roles>(core);
  auto& users = p.add<modules::Users>(core, *p.replication, roles);
  auto& auth = p.add<modules::Auth>(core, *p.replication, users);
  p.add<modules::SharedLinks>(core, auth);
  p.add<modules::DataRestrictions>(core);
  auto& queries = p.add<modules::DataQueries>(core, *p.plugin_host, auth, storage);
  p.scheduler = &p.add<modules::Scheduler>(core);
  p.add<modules::Datasets>(core, *p.plugin_host, *p.push, *p.replication, *p.scheduler, auth, queries);
  p.filters = &p.add<modules::Filters>(core, *p.replication);

  // The router: the modules' routes, then the rows of the subsystems not built yet.
  std::vector<api::http::Route> routes;
  for (const auto& m : p.modules) {
    for (auto& r : m->routes()) routes.push_back(std::move(r));
  }
  for (auto& r : api::http::not_built_routes()) routes.push_back(std::move(r));

  api::http::RouterDependencies deps;
  deps.AuthenticationMiddleware = core.authentication;
  deps.AuthorizationMiddleware = core.authorization;
  deps.LoadModuleMiddleware =
      std::make_shared<api::http::middleware::LoadModule>(cfg.shared_secret_key, core.log.debug_sink());
  deps.RestService = core.rest;
  deps.Tracer = core.tracer;
  deps.SystemLog = core.log.line_logger();
  deps.LogWithResponse = cfg.log_with_response;
  if (!cfg.shared_secret_key.empty()) deps.Secrets.push_back(cfg.shared_secret_key);
  if (!cfg.openid_client_secret.empty()) deps.Secrets.push_back(cfg.openid_client_secret);
  // Request bodies per route class: small for JSON, the upload limit for files (also the server's cap).
  for (std::int64_t mib : {cfg.max_json_body_size, cfg.max_upload_body_size}) {
    if (mib <= 0 || mib > (std::int64_t(1) << 20)) {
      core.log.fatal(
          "di - provideHttpServer max_json_body_size and max_upload_body_size must be from 1 to 1048576 (MiB)");
    }
  }
  deps.JsonBodyLimit = static_cast<std::size_t>(cfg.max_json_body_size) << 20;
  deps.UploadBodyLimit = static_cast<std::size_t>(cfg.max_upload_body_size) << 20;
  const std::size_t body_cap = std::max(deps.JsonBodyLimit, deps.UploadBodyLimit);
  p.router = api::http::NewRouter(std::move(deps), std::move(routes));

  ::tools::http::ServerSettings hs;
  hs.host = cfg.http.host;
  hs.port = static_cast<std::uint16_t>(cfg.http.port);
  hs.read_timeout = std::chrono::seconds(cfg.http.read_timeout);
  hs.write_timeout = std::chrono::seconds(cfg.http.write_timeout);
  hs.max_header_bytes = static_cast<std::size_t>(cfg.http.max_header_size) << 20;
  hs.max_body_bytes = body_cap;
  hs.trusted_proxies = core.trusted_proxies;
  hs.body_too_large = ::tools::rest_service::body_too_large_handler();  // the error answer's JSON form
  auto log = core.log;
  hs.error_log = [log](std::string_view s) { log.error(std::string(s)); };
  p.http_server = std::make_unique<::tools::http::Server>(p.router->engine(), hs);

  p.dataset_startup = std::make_unique<internal::services::dataset_startup_service::Service>(
      core.dataset_repo, core.cache,
      internal::services::dataset_startup_service::Logs{.info = core.log.info_sink(), .error = core.log.error_sink()});
  p.cleaner = std::make_unique<internal::tools::background_tasks::ClearTmpJob>(
      cfg.tmp_storage_path, core.clock,
      internal::tools::background_tasks::ClearTmpJob::Logs{
          .info = core.log.info_sink(), .warn = core.log.warn_sink(), .error = core.log.error_sink()});
  return app;
}

void App::migrate() {
  // 4. migrations on request
  if (auto st = execute_migrations(state_); !st)
    p_->core->log.fatal("cmd - Run executeMigrations failed: " + st.error().what());
}

void App::check_db(bool force) {
  // 7. schema check
  if (auto st = ::manager::cmd::check_db(state_, force); !st)
    p_->core->log.fatal("cmd - Run checkDB failed: " + st.error().what());
}

void App::signal_line(int signal) {
  p_->core->log.info(fmt::format("received signal {}, shutting down", signal == SIGINT ? "interrupt" : "terminated"));
}

namespace {

// "component: \"name\" (order: 1)"
std::string describe(const std::string& name, int order) {
  return fmt::format("component: \"{}\" (order: {})", name, order);
}

}  // namespace

// Steps 1-2 (the connections and the parts) are Build, 3 the tracer (after Build), 4 the migrations and 7 the
// schema check (before Start, by the kit).
Status App::Start(kit::Run& run) {
  Parts& p = *p_;
  auto& cfg = *p.cfg;
  auto& core = *p.core;

  // 5. entity-dependency listeners
  p.entity_dependencies->bind_listeners();

  // 6. the run context and the shut-down: hooks by ascending order, 10 s each, 30 s in all, each with its
  // line; an overrun of the whole ends the process with the system log's fatal line. A failed task ends
  // the run context like a signal: the ordinary shut-down follows, the failure shows in the task's own
  // error line, and the process ends with status 1.
  auto& shutdown = run.shutdown();
  shutdown.hook_limit = std::chrono::seconds(10);
  shutdown.total_limit = std::chrono::seconds(30);
  shutdown.after = [log = core.log](const kit::HookEnd& e) {
    using ::tools::platform::format_duration;
    if (e.overran) {
      log.error(fmt::format("registered hook timed out after {} for {}", format_duration(e.limit),
                            describe(e.name, e.order)));
    } else if (e.result != nullptr && !*e.result) {
      log.error(fmt::format("registered hook failed after {} for {}: {}", format_duration(e.took),
                            describe(e.name, e.order), e.result->error().what()));
    } else {
      log.info(fmt::format("registered hook finished termination in {} (out of maximum {}) for {}",
                           format_duration(e.took), format_duration(e.limit), describe(e.name, e.order)));
    }
  };
  run.on_overrun(
      [log = core.log](const ::tools::platform::Error& e) { log.fatal("cmd - Run Wait failed: " + e.what()); });
  const Ctx& ctx = run.ctx();

  // What an earlier run left behind is read now, before anything serves: a load started once the servers
  // run is not one of them.
  const auto leftovers = p.dataset_startup->Read(ctx.with_timeout(kHousekeepingTimeout));

  // 8. temporary-file cleaner
  run.go([&p](const Ctx& c) -> Status {
    p.cleaner->Start(c);
    return {};
  });
  // 9. replication answerers: each listens when this returns.
  p.replication->start_answerers(ctx);
  // the temporary segments that expired while the manager was down, then their expiry worker
  p.filters->start_segment_expiry();

  // 10. HTTP server; hook 2
  // A socket that cannot listen is the server task failing: it ends the run like any failed task.
  if (auto st = p.http_server->start(ctx); !st) {
    auto failed = st.error().wrap("http HttpServer Start ListenAndServe failed");
    core.log.error(fmt::format("cmd - startHttpServer Start failed: {}", failed.what()));
    run.fail(std::move(failed));
  } else {
    core.log.info(fmt::format("HTTP server listening on {}", p.http_server->address()));
  }
  run.on_shutdown(2, "HTTPServer", [&p, &core](const Ctx&) -> Status {
    if (auto st = p.http_server->shutdown(std::chrono::seconds(10)); !st) {
      core.log.error(fmt::format("cmd - startHttpServer Shutdown failed: {}", st.error().what()));
    }
    return {};
  });

  // 11. plug-in RPC server (pushed rows); it has no hook and is stopped after the others
  run.go([&p](const Ctx& c) { return p.plugin_host->serve_rpc(c); });
  // 12. browser WebSocket service; hook 3
  run.on_shutdown(3, "wsService", [&p](const Ctx&) -> Status {
    p.push->shutdown();
    return {};
  });

  // 13. registration (Hello with the role model until it succeeds, the back-off's lines on standard error);
  // once registered, the logs carry the instance id and copy to the broker. Hook 4 says goodbye, also
  // without an id.
  kit::RegistrationOptions ro;
  ro.stopped_context.clear();
  ro.goodbye_without_id = true;
  ro.role_model = [&core] { return core.role_model->GetRoleModel(); };
  ro.on_registered = [&p, &core](std::uint64_t id) {
    p.instance_id = id;
    core.log.logs->Initialize(core.log_hooks, id);
    core.audit->Initialize(core.log_hooks, id);
  };
  ro.line = [log = core.log](::tools::logging::Level level, const std::string& text) {
    log.logs->current()->log(level, text);
  };
  p.registration =
      std::make_unique<kit::Registration>(core.gateway, cfg.discovery_address, core.app_log, std::move(ro));
  run.go([&p](const Ctx& c) { return p.registration->Run(c); });
  run.on_shutdown(4, "serviceRegistry", [&p](const Ctx& c) { return p.registration->Goodbye(c); });

  // 14. AMQP consumer server; hook 1
  run.go([&core](const Ctx& c) -> Status {
    auto st = core.amqp_server->ListenAndServe(c);
    if (!st && c.done()) return {};  // stopped by its hook
    if (!st) core.log.error(fmt::format("cmd - startRabbitMQServer ListenAndServe failed: {}", st.error().what()));
    return st;
  });
  run.on_shutdown(1, "RabbitMQServer", [&core](const Ctx& c) -> Status {
    if (auto st = core.amqp_server->Shutdown(c); !st) {
      core.log.error(fmt::format("cmd - startRabbitMQServer Shutdown failed: {}", st.error().what()));
    }
    return {};
  });
  // 15. scheduler consumer
  run.go([&p](const Ctx& c) { return p.scheduler->Listen(c); });

  // 16.-18. housekeeping (the plug-in check, then the datasets an earlier run left), unless a failed task has already
  // ended the run: its calls would only fail on the ended context, and what it tidies waits for the next start.
  if (!ctx.done()) {
    const Ctx repair = ctx.with_timeout(kHousekeepingTimeout);
    p.plugin_host->check_plugins(repair, ctx);
    p.dataset_startup->Repair(repair, leftovers);
  }

  // 19. the kit waits for the end of the run, then runs the hooks within 30 s. "server shutdown": after the
  // hooks the plug-ins stop (their loads fail at the next start), then the push server and the receiver with
  // the tasks.
  run.after_hooks([&p] { p.plugin_host->shutdown(); });
  return {};
}

}  // namespace manager::cmd
