#include "gateway/internal/di/di.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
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
  // The broker hook leaves the process's logger here, so its delivery thread, the logs publisher and the
  // connection end with the application, not in the process's exit under loggers already destroyed.
  logsHook_.release();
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

  // Database: checked once here, so a gateway without its database does not start.
  std::string dsn = cfg.database.dsn;
  app->db = tools::db::Pool::create(
      tools::db::Dialect::Postgres,
      [dsn]() -> Result<std::unique_ptr<tools::db::Conn>> {
        auto c = tools::db::postgres::PgConn::open(dsn);
        if (!c) return std::unexpected(c.error());
        return std::unique_ptr<tools::db::Conn>(std::move(*c));
      },
      tools::db::PoolOptions{.max_open = 8, .max_idle = 8});
  // Failed statements (not "not found") go into the application log at error level; slow ones are not logged.
  auto sql_log = app->log;
  app->db->set_logger(std::make_shared<tools::db::WriterSqlLogger>(
      tools::db::SqlLogConfig{.level = tools::db::SqlLogLevel::Error,
                              .slow_threshold = std::chrono::hours(24 * 365),
                              .colorful = false,
                              .ignore_no_rows = true},
      [sql_log](std::string_view entry) { sql_log->error(std::string(entry)); }));
  {
    auto c = app->db->acquire(tools::platform::Ctx().with_timeout(kDbConnectTimeout));
    if (!c) return fail_wrap(c.error(), "di provideDB ConnectDB failed");
  }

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
  app->statisticsTask = std::make_unique<background_tasks::StatisticGetTask>([stats] { stats->DoHardwareStats(); });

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

Status App::AttachBroker() {
  std::string url = cfg.rabbit_mq.url();
  auto conn = tools::rabbitmq::Dial(url, "gateway");
  if (!conn) return fail_wrap(conn.error(), "di provideRabbit Dial failed");
  rabbit_ = tools::rabbitmq::Connection::NewConnection(*conn, tools::rabbitmq::DialFuncFor(url, "gateway"));
  auto pub = tools::remote::logger::NewLogsPublisher(rabbit_);
  if (!pub) return fail_wrap(pub.error(), "logs_producer NewLogsPublisher NewPublisher failed");
  logsPublisher_ = *pub;
  logsHook_ = tools::logging::AttachedHook<>(log, logs::NewRabbitmqHook(logsPublisher_));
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
  log->infof("HTTP server listening on {}:{}", cfg.http.host, cfg.http.port);
  auto st = server->start(base);
  if (!st) return fail_wrap(st.error(), "failed to start http server");
  auto* srv = server.get();
  hooks.push_back(ShutdownHook{.name = "HTTPServer", .order = 1, .bound = std::chrono::seconds(10), .fn = [srv, lg] {
                                 auto r = srv->shutdown(std::chrono::seconds(10));
                                 if (!r) lg->errorf("HTTPServer Shutdown failed: {}", r.error().what());
                                 return r;
                               }});
  return {};
}

bool App::Shutdown(std::chrono::milliseconds total) {
  auto deadline = std::chrono::steady_clock::now() + total;
  std::map<int, std::vector<ShutdownHook*>> by_order;
  for (auto& h : hooks) by_order[h.order].push_back(&h);
  std::vector<std::future<Status>> late;
  for (auto& [order, list] : by_order) {
    std::vector<std::pair<ShutdownHook*, std::future<Status>>> running;
    for (auto* h : list) running.emplace_back(h, std::async(std::launch::async, h->fn));
    for (auto& [h, f] : running) {
      auto until = std::min(deadline, std::chrono::steady_clock::now() + h->bound);
      if (f.wait_until(until) != std::future_status::ready) {
        log->errorf("shutdown hook {} did not finish within {} ms", h->name, h->bound.count());
        late.push_back(std::move(f));
      }
    }
  }
  hooks.clear();
  bool in_time = std::chrono::steady_clock::now() < deadline;
  // A late hook is left behind only as far as the process's end: its future is waited for here so no
  // thread outlives the root.
  for (auto& f : late) f.wait();
  return in_time;
}

}  // namespace gateway::internal::di
