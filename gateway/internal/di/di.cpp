#include "gateway/internal/di/di.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "gateway/internal/logs/logs.hpp"
#include "gateway/internal/remote/remote-discovery/client.hpp"
#include "gateway/internal/remote/remote-manager/client.hpp"
#include "gateway/internal/remote/service-client/client.hpp"
#include "gateway/internal/repository/discovery_repo.hpp"
#include "gateway/internal/services/rest-service/rest_service.hpp"
#include "gateway/internal/services/service-registry/service_registry.hpp"
#include "gateway/internal/use-cases/app-use-cases/use_case.hpp"
#include "gateway/internal/use-cases/discovery-use-cases/use_case.hpp"

namespace gateway::internal::di {

using tools::platform::fail_wrap;
using tools::platform::Result;
using tools::platform::Status;
namespace hc = tools::http_client;

namespace {
// The wait for the metadata database's first connection (start-up check, migration commands).
constexpr std::chrono::seconds kDbConnectTimeout{30};
}  // namespace

App::~App() {
  if (statisticsTask) statisticsTask->Stop();
  if (health) health->Stop();
}

Result<std::unique_ptr<App>> App::Build(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log,
                                        tools::platform::TimerService& timers) {
  std::unique_ptr<App> app(new App(cfg, std::move(log)));
  auto connect = KV_TRY(config::duration_of("timeouts.connect", cfg.timeouts.connect));
  auto call = KV_TRY(config::duration_of("timeouts.call", cfg.timeouts.call));
  auto proxy_connect = KV_TRY(config::duration_of("timeouts.proxy_connect", cfg.timeouts.proxy_connect));
  auto proxy_idle = KV_TRY(config::duration_of("timeouts.proxy_idle", cfg.timeouts.proxy_idle));
  auto trusted = tools::http::TrustedProxies::parse(config::split_list(cfg.http.trusted_networks));
  if (!trusted) return fail_wrap(trusted.error(), "di provideTrustedNetworks failed");
  auto nets = std::make_shared<const tools::http::TrustedProxies>(*trusted);

  // Database: opened through the connector and checked once here, so a gateway without its database does not
  // start. Failed statements (not "not found") go into the application log at error level (at info once a stop
  // was asked for); slow ones are not logged.
  auto sql_log = app->log;
  auto settings = [sql_log, a = app.get(), &timers](db_connector::Config& c) -> Status {
    c.pool = tools::db::PoolOptions{.max_open = 8, .max_idle = 8, .timers = &timers};
    c.log = tools::db::SqlLogConfig{.level = tools::db::SqlLogLevel::Error,
                                    .slow_threshold = std::chrono::hours(24 * 365),
                                    .colorful = false,
                                    .ignore_no_rows = true};
    // The pool is the app's: it ends before the app does. Once a stop was asked for, a failed statement is
    // the stop's (its context ended), logged at info.
    c.log_writer = [sql_log, a](std::string_view entry) {
      const auto* stopping = a->stopping_.load();
      if (stopping != nullptr && stopping->load()) {
        sql_log->info(std::string(entry));
      } else {
        sql_log->error(std::string(entry));
      }
    };
    return {};
  };
  auto opened = db_connector::OpenDB("postgres", cfg.database.dsn, {settings});
  if (!opened) return fail_wrap(opened.error(), "di provideDB ConnectDB failed");
  app->db = (*opened)->pool();

  auto repo = repository::NewRepository(app->db);
  app->discoveryCache = cache::discovery_cache::NewCacheHolder(repo, timers);
  app->self = std::make_shared<services::service_registry::SelfId>();

  // Outbound clients: health checks, polls and manager calls are bounded; proxied requests get a
  // connect bound and an overall bound of the idle setting.
  hc::ClientSettings calls{.timeout = call, .connect_timeout = connect, .redirects = hc::RedirectPolicy::none};
  app->callClient = std::make_shared<hc::Client>(calls);
  hc::ClientSettings general = calls;
  general.redirects = hc::RedirectPolicy::follow;
  general.max_redirects = 10;
  app->generalClient = std::make_shared<hc::Client>(general);
  hc::ClientSettings proxied{
      .timeout = proxy_idle, .connect_timeout = proxy_connect, .redirects = hc::RedirectPolicy::none};
  app->proxyClient = std::make_shared<hc::Client>(proxied);

  auto check = std::make_shared<remote::remote_discovery::Client>(app->callClient);
  auto registry = std::make_shared<services::service_registry::Service>(app->discoveryCache, check, app->log);
  auto discovery_uc =
      std::make_shared<use_cases::discovery_use_cases::UseCase>(registry, app->discoveryCache, app->self);
  auto rest = services::rest_service::NewRestService(app->log);
  remote::remote_manager::ModuleCredentials creds{.name = "gateway", .token = cfg.shared_secret_key};
  auto manager = remote::remote_manager::NewClient(app->callClient, creds);
  auto caller = std::make_shared<remote::service_client::Client>(discovery_uc, app->generalClient, creds);
  auto app_uc = use_cases::app_use_cases::NewUseCase(manager, app->discoveryCache, caller);

  app->upstream = std::make_shared<api::v1::proxy::UpstreamClient>(
      api::v1::proxy::UpstreamSettings{.connect_timeout = proxy_connect,
                                       .idle_timeout = proxy_idle,
                                       .threads = std::max(2u, std::thread::hardware_concurrency() / 4)});
  app->proxy = std::make_shared<api::v1::proxy::Handler>(
      app->discoveryCache, rest, app->proxyClient, app->upstream, app->log,
      api::v1::proxy::Settings{.trusted = nets, .allowed_origins = config::split_list(cfg.http.allowed_origins)});
  auto* proxy_raw = app->proxy.get();
  app->statistics = std::make_shared<services::statistics_service::Service>(
      services::statistics_service::NewRegistry(), app->discoveryCache, manager,
      [proxy_raw] { return proxy_raw->GetNumOfWSConnections(); }, services::statistics_service::SelfProcess(),
      app->log);

  app->health = std::make_unique<background_tasks::HealthCheckTask>(registry, app->discoveryCache, app->self, app->log);
  auto* stats = app->statistics.get();
  app->statisticsTask = std::make_unique<background_tasks::StatisticGetTask>(
      [stats](const tools::platform::Ctx& ctx) { stats->DoHardwareStats(ctx); });

  api::Handlers h;
  h.discovery = std::make_shared<api::v1::discovery::Handler>(discovery_uc, rest, app->log);
  h.info = std::make_shared<api::v1::info::Handler>(app_uc, rest);
  h.proxy = app->proxy;
  h.timeEnd = std::make_shared<api::v1::middleware::ExecutionTimeEnd>(api::v1::middleware::RequestStats{
      .AppendNetworkTime = [stats](std::chrono::nanoseconds d) { stats->AppendNetworkTime(d); },
      .IncSuccessRequests = [stats] { stats->IncSuccessRequests(); },
      .IncFailedRequests = [stats] { stats->IncFailedRequests(); }});
  h.recovery = std::make_shared<api::v1::middleware::RecoveryMiddleware>(app->log);
  h.trusted = nets;
  h.module_token = cfg.shared_secret_key;
  if (cfg.shared_secret_key.empty())
    app->log->warn("shared_secret_key is empty: registrations and deregistrations are refused");
  h.log = app->log;
  h.metrics = [stats] { return stats->Expose(); };
  api::RegisterHandlers(app->engine, h);
  return app;
}

Result<tools::db::PooledConn> App::MigrationConn() {
  return db->acquire(tools::platform::Ctx().with_timeout(kDbConnectTimeout));
}

Status App::AttachBroker(tools::service_kit::Runtime& rt) {
  std::string url = cfg.rabbit_mq.url();
  auto conn = tools::rabbitmq::Dial(url, "gateway");
  if (!conn) return fail_wrap(conn.error(), "di provideRabbit Dial failed");
  rabbit_ = tools::rabbitmq::Connection::NewConnection(*conn, tools::rabbitmq::DialFuncFor(url, "gateway"), rt.log);
  auto pub = tools::remote::logger::NewLogsPublisher(rabbit_);
  if (!pub) return fail_wrap(pub.error(), "logs_producer NewLogsPublisher NewPublisher failed");
  logsPublisher_ = *pub;
  // The kit takes the hook out of the log after the run, before this root's parts (the publisher, the
  // connection) end.
  rt.attach_log_copy(logs::NewRabbitmqHook(logsPublisher_));
  return {};
}

Status App::RegisterSelf() {
  models::Service s;
  s.Name = "gateway";
  s.Type = 4;
  s.Status = true;
  s.Version = config::kBuildVersion;
  auto stored = discoveryCache->Upsert(user_context::UserContext(), s);
  if (!stored) return fail_wrap(stored.error(), "cmd registerSelf Upsert failed");
  self->id.store(stored->Id);
  return {};
}

void App::StartBackground(Periods p) {
  health->StartForever(p.health);
  statisticsTask->StartForever(p.statistics);
}

Status App::StartServer(const tools::platform::Ctx& base) {
  tools::http::ServerSettings s;
  s.host = cfg.http.host;
  s.port = static_cast<std::uint16_t>(cfg.http.port);
  s.max_body_bytes = static_cast<std::size_t>(cfg.http.body_limit);
  s.read_timeout = KV_TRY(config::duration_of("http.read_timeout", cfg.http.read_timeout));
  s.write_timeout = KV_TRY(config::duration_of("http.write_timeout", cfg.http.write_timeout));
  s.trusted_proxies = config::split_list(cfg.http.trusted_networks);
  // Proxied requests and tunnels spend their time in the kernel and between threads: half the CPUs serve
  // the sockets (with the upstream client's quarter), which measured better than one thread per CPU.
  s.io_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  auto lg = log;
  s.error_log = [lg](std::string_view m) { lg->error(std::string(m)); };
  server = std::make_unique<tools::http::Server>(engine, s);
  auto st = server->start(base);
  if (!st) return fail_wrap(st.error(), "failed to start http server");
  log->infof("HTTP server listening on {}:{}", cfg.http.host, cfg.http.port);
  return {};
}

void App::add_hooks(const std::function<void(int, std::string, tools::service_kit::ShutdownHooks::Action,
                                             std::chrono::milliseconds)>& add) {
  if (!server || !server->running()) return;
  auto* srv = server.get();
  auto lg = log;
  add(
      1, "HTTPServer",
      [srv, lg](const tools::platform::Ctx&) {
        auto r = srv->shutdown(std::chrono::seconds(10));
        if (!r) lg->errorf("HTTPServer Shutdown failed: {}", r.error().what());
        return r;
      },
      std::chrono::seconds(10));
}

Status App::Start(tools::service_kit::Run& run) {
  if (auto st = RegisterSelf(); !st) log->fatal(st.error().what());
  if (auto st = health->DoOnce(run.ctx()); !st) {
    auto failed = st.error().wrap("cmd startBackgroundTasks healthCheckTask.DoOnce failed");
    // Cut short by a stop during the start-up: the kit ends the run in order.
    if (run.ctx().done()) return std::unexpected(failed);
    log->fatal(failed.what());
  }
  Periods periods;
  if (const char* p = std::getenv("KESTROVANE_GATEWAY_TEST_HEALTH_PERIOD"))
    if (auto d = config::duration_of("health period", p)) periods.health = *d;
  if (const char* p = std::getenv("KESTROVANE_GATEWAY_TEST_STATISTICS_PERIOD"))
    if (auto d = config::duration_of("statistics period", p)) periods.statistics = *d;
  StartBackground(periods);
  auto& shutdown = run.shutdown();
  shutdown.total_limit = std::chrono::seconds(30);
  shutdown.report = [lg = log](const std::string& line) { lg->error(line); };
  auto st = StartServer(run.ctx());
  add_hooks(
      [&run](int order, std::string name, tools::service_kit::ShutdownHooks::Action action,
             std::chrono::milliseconds limit) { run.on_shutdown(order, std::move(name), std::move(action), limit); });
  return st;
}

bool App::Shutdown(std::chrono::milliseconds total) {
  tools::service_kit::ShutdownHooks hooks;
  add_hooks(
      [&hooks](int order, std::string name, tools::service_kit::ShutdownHooks::Action action,
               std::chrono::milliseconds limit) { hooks.Register(order, std::move(name), std::move(action), limit); });
  auto st = hooks.Run({.total_limit = total, .report = [lg = log](const std::string& line) { lg->error(line); }});
  return st || !st.error().what().starts_with("termination timed out");
}

}  // namespace gateway::internal::di
