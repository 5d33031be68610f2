#include "manager/backend/cmd/app.hpp"
#include "manager/backend/cmd/stand_ins.hpp"
// first: it names ::tools without the leading colons
#include "manager/backend/internal/logs/hooks/hooks.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/service/core_server.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "manager/backend/api/http/client-api/debug/debug.hpp"
#include "manager/backend/api/http/client-api/entity-dependencies/entity_dependencies.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/datasource-repo/group_lookup.hpp"
#include "manager/backend/internal/repository/db/injector.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/entity-dependencies-service/entity_dependencies_service.hpp"
#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/system-logger/system_logger.hpp"
#include "common/backend/tools/platform/task_group.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/api/amqp/amqp.hpp"
#include "manager/backend/api/http/client-api/health-check/health_check.hpp"
#include "manager/backend/api/http/client-api/metrics/metrics.hpp"
#include "manager/backend/api/http/client-api/notification/notification.hpp"
#include "manager/backend/api/http/client-api/ws-server/ws_server.hpp"
#include "manager/backend/api/http/client-api/ws/ws.hpp"
#include "common/backend/tools/websocket/server/server.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/api/http/router.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/di/termination.hpp"
#include "manager/backend/internal/logs/logs.hpp"
#include "manager/backend/internal/services/metrics-service/metrics_service.hpp"
#include "manager/backend/internal/tools/background-tasks/clear_tmp_job.hpp"
#include "manager/backend/internal/remote/synchronizer/synchronizer.hpp"
#include "manager/backend/internal/tracer/tracer.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "manager/backend/api/http/client-api/role/role.hpp"
#include "manager/backend/api/http/client-api/user/user.hpp"
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"
#include "manager/backend/internal/remote/users-producer/users_producer.hpp"
#include "manager/backend/internal/use-cases/user-use-cases/user_use_cases.hpp"
#include "manager/backend/internal/repository/role-repo/role_repo.hpp"
#include "manager/backend/internal/use-cases/role-use-case/role_use_case.hpp"

namespace manager::cmd {

namespace sl = ::tools::logging::system_logger;
namespace gw = ::tools::remote::gateway_client;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

namespace {

std::shared_ptr<sl::SystemLogger> syslog() { return sl::Current(); }

[[noreturn]] void fatal(const std::string& line) {
  syslog()->fatal(line);
  std::_Exit(1);  // fatal() has ended the process already; this keeps the promise for the compiler
}

}  // namespace

struct App::Parts {
  manager::config::Config* cfg = nullptr;
  internal::logs::LogSettings log_settings;

  // connections
  std::shared_ptr<::db_connector::DB> metadata_db;
  std::shared_ptr<::tools::db::Pool> metadata;
  std::shared_ptr<internal::repository::db::Extractor> extractor;
  std::shared_ptr<internal::repository::db::Injector> injector;
  std::shared_ptr<::tools::redis::Client> redis_db, redis_token_db;
  std::shared_ptr<::tools::rabbitmq::Connection> rabbit;
  std::shared_ptr<::tools::remote::logger::LogsPublisher> logs_publisher;
  internal::logs::LogHooks log_hooks;
  std::shared_ptr<::tools::rabbitmq::Router> amqp_router;
  std::shared_ptr<::tools::rabbitmq::Server> amqp_server;

  // remote services
  ::tools::remote::HTTPClientServicePtr http_client;
  gw::InterfacePtr gateway;

  // repositories
  std::shared_ptr<internal::repository::dataset_repo::Repository> dataset_repo;
  std::shared_ptr<internal::repository::users_repo::Repository> users_repo;
  std::shared_ptr<internal::repository::plugins_repo::Repository> plugins_repo;

  // users, roles and sessions
  std::shared_ptr<internal::services::role_model_service::Service> role_model;
  std::shared_ptr<internal::cache::user_access_cache::Interface> user_access_cache;
  std::shared_ptr<internal::services::access_control_service::Service> access_control;
  std::shared_ptr<internal::tools::jwt_service::Service> jwt;
  std::shared_ptr<internal::repository::token_repo::Interface> sessions;
  std::unique_ptr<api::http::client_api::auth::Handler> auth;
  // audit records and deferred evictions, after the answer
  std::shared_ptr<::tools::platform::Executor> after_answer;
  std::shared_ptr<internal::repository::role_repo::Repository> role_repo;
  std::shared_ptr<internal::use_cases::role_use_case::Interface> role_use_case;
  std::unique_ptr<api::http::client_api::role::Handler> role;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> users_producer;
  std::shared_ptr<internal::use_cases::user_use_cases::Interface> user_use_cases;
  std::unique_ptr<api::http::client_api::user::Handler> user;
  std::unique_ptr<api::http::module_api::users_groups::Handler> users_groups;

  // neighbours not built yet
  std::unique_ptr<CacheEngine> cache;
  std::unique_ptr<PluginProcessManager> plugins;
  std::shared_ptr<::service::CoreHandlers> push_handlers;
  std::unique_ptr<::service::RpcServer> rpc_server;

  // HTTP surface
  std::shared_ptr<internal::services::entity_dependencies_service::Service> entity_dependencies;
  std::unique_ptr<api::http::client_api::entity_dependencies::Handler> entity_dependencies_handler;
  std::unique_ptr<api::http::client_api::debug::Handler> debug;
  std::shared_ptr<::tools::rest_service::Service> rest;
  std::unique_ptr<internal::services::metrics_service::Service> stats;
  std::unique_ptr<api::http::client_api::health_check::Handler> health;
  std::unique_ptr<api::http::client_api::metrics::Handler> metrics;
  std::shared_ptr<internal::services::websocket_service::Service> browsers;
  std::shared_ptr<::tools::websocket::server::RoomServer> rooms;
  std::unique_ptr<api::http::client_api::ws::Handler> ws;
  std::unique_ptr<api::http::client_api::ws_server::Handler> ws_server;
  std::unique_ptr<api::http::client_api::notification::Handler> notification;
  std::unique_ptr<api::http::Router> router;
  std::unique_ptr<::tools::http::Server> http_server;

  // replication answerers (serve for the life of the process)
  std::vector<std::unique_ptr<::tools::synchronizer::producer::PrimarySync>> answerers;

  // background jobs
  std::unique_ptr<internal::tools::background_tasks::ClearTmpJob> cleaner;
};

App::App(State& state) : state_(state), p_(std::make_unique<Parts>()) {}
App::~App() = default;

std::unique_ptr<App> App::Build(State& state) {
  std::unique_ptr<App> app(new App(state));
  Parts& p = *app->p_;
  p.cfg = state.cfg.get();
  auto& cfg = *p.cfg;
  p.log_settings = log_settings_of(cfg);

  // The metadata database (the process ends when it cannot be opened).
  {
    p.metadata_db = ::db_connector::ConnectDB("postgres", cfg.struct_db_dsn);
    p.metadata = p.metadata_db->pool();
    p.extractor = internal::repository::db::NewDBExtractor(p.metadata);
    p.injector = internal::repository::db::NewDBInjector(p.metadata);
    p.dataset_repo = internal::repository::dataset_repo::NewDatasetRepo(p.extractor);
    p.users_repo = internal::repository::users_repo::NewUsersRepo(p.extractor);
    p.plugins_repo = internal::repository::plugins_repo::NewPluginRepo(p.extractor);
  }
  p.role_model = internal::services::role_model_service::NewRoleModelService();
  p.cache = NewCacheEngine(cfg.cache_type, cfg.cache_dsn);
  p.plugins = NewPluginProcessManager();
  p.push_handlers = NewRefusingPushHandlers();
  p.rpc_server = std::make_unique<::service::RpcServer>([](const std::string& s) { syslog()->info(s); });

  // Redis: "redis_db" first, then "redis_token_db"; a failed PING ends the process.
  {
    auto [db, st] = ::db_connector::ConnectRedis(cfg.redis_host, cfg.redis_port, cfg.redis_password,
                                                 cfg.redis_username, static_cast<int>(cfg.redis_db));
    if (!st) fatal("di - provideRedisDb ConnectRedis failed: " + st.error().what());
    p.redis_db = db;
    auto [tdb, tst] = ::db_connector::ConnectRedis(cfg.redis_host, cfg.redis_port, cfg.redis_password,
                                                   cfg.redis_username, static_cast<int>(cfg.redis_token_db));
    if (!tst) fatal("di - provideRedisTokenDb ConnectRedis failed: " + tst.error().what());
    p.redis_token_db = tdb;
  }

  // AMQP: the reconnecting connection, the logs publisher and the two log hooks, the empty consumer server.
  {
    const std::string url = cfg.rabbit_mq.url();
    auto broker = ::tools::rabbitmq::Dial(url, "manager");
    if (!broker) fatal("cmd - Run Invoke failed: di - provideRabbit Dial failed: " + broker.error().what());
    p.rabbit = ::tools::rabbitmq::Connection::NewConnection(*broker, ::tools::rabbitmq::DialFuncFor(url, "manager"));
    auto pub = ::tools::remote::logger::NewLogsPublisher(p.rabbit);
    if (!pub) fatal("cmd - Run Invoke failed: " + pub.error().what());
    p.logs_publisher = *pub;
    p.log_hooks.rabbitmq_hook = internal::logs::hooks::NewRabbitmqHook(p.logs_publisher);
    p.log_hooks.rabbitmq_user_hook = internal::logs::hooks::NewUserRabbitmqHook(p.logs_publisher);
    p.amqp_router = api::amqp::ProvideRabbitRouter();
    p.amqp_server = api::amqp::ProvideRabbitServer(p.rabbit, p.amqp_router);
  }
  // Audit records are kept from the start (instance 0); registration switches the identifier.
  internal::logs::InitializeUserLogger(p.log_settings, p.log_hooks, 0);

  // Remote services.
  p.http_client = ::tools::remote::NewHTTPClientService({::tools::remote::WithTraceInjection()});
  p.gateway = gw::NewClient(p.http_client, gw::Config{.FrontURL = cfg.front_url,
                                                      .BackURL = cfg.back_url,
                                                      .Name = "manager",
                                                      .DisplayName = "Manager",
                                                      .ModuleKey = 0,
                                                      .DiscoveryAddress = cfg.discovery_address,
                                                      .Version = manager::config::kBuildVersion});

  // HTTP surface.
  auto line_log = sl::CurrentLineLogger();
  p.rest = ::tools::rest_service::NewRestService(
      {.log_unhandled = [](const ::tools::platform::Error& e) { syslog()->error(e.what()); }});
  p.stats = internal::services::metrics_service::NewService([](const std::string& s) { syslog()->error(s); });
  p.health = std::make_unique<api::http::client_api::health_check::Handler>(manager::config::kBuildVersion);
  p.metrics = api::http::client_api::metrics::NewHandler(p.stats.get(), p.rest);
  {
    internal::services::websocket_service::Settings ws;
    ws.error_log = [](const std::string& s) { syslog()->error(s); };
    ws.warn_log = [](const std::string& s) { syslog()->warn(s); };
    p.browsers = internal::services::websocket_service::NewService(std::move(ws));
  }
  p.rooms = std::make_shared<::tools::websocket::server::RoomServer>();
  p.ws = std::make_unique<api::http::client_api::ws::Handler>(p.browsers, [](const std::string& s) { syslog()->error(s); });
  p.ws_server = std::make_unique<api::http::client_api::ws_server::Handler>(
      p.rooms, [](const std::string& s) { syslog()->error(s); }, [](const std::string& s) { syslog()->warn(s); });
  p.notification = std::make_unique<api::http::client_api::notification::Handler>(p.rest, p.browsers);
  // the entity registry's warnings go to the application log
  ::tools::entities::SetWarningSink([](const std::string& s) { ::tools::logging::standard()->warn(s); });
  p.entity_dependencies = internal::services::entity_dependencies_service::NewService();
  p.entity_dependencies_handler =
      std::make_unique<api::http::client_api::entity_dependencies::Handler>(p.rest, p.entity_dependencies);

  // Users, roles and sessions: snapshots in redis_db, sessions in redis_token_db.
  p.user_access_cache = internal::cache::user_access_cache::NewRedisCache(p.redis_db);
  p.access_control = internal::services::access_control_service::NewAccessControlService(
      p.role_model, p.user_access_cache, internal::repository::db::DB::from_pool(p.metadata));
  // Session and share-link tokens are signed with secret_key: a short key is refused, the published
  // default only warned about (every installation should set its own).
  if (cfg.secret_key.size() < 32) fatal("di - provideJWTService secret_key must hold at least 32 bytes");
  if (cfg.secret_key == manager::config::Config{}.secret_key) {
    syslog()->warn("di - provideJWTService secret_key is the published default; set a key of your own");
  }
  p.jwt = internal::tools::jwt_service::NewJWTService(cfg.secret_key);
  p.sessions = internal::repository::token_repo::NewTokenRepository(p.redis_token_db);
  {
    api::http::client_api::auth::Settings s;
    s.session_lifetime = std::chrono::seconds(cfg.session_expire_seconds);
    s.api_method_active = cfg.auth_method_api_active;
    p.auth = std::make_unique<api::http::client_api::auth::Handler>(
        api::http::client_api::auth::Deps{p.rest, p.jwt, p.sessions, p.users_repo}, s);
  }

  p.after_answer = std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{
      .name = "after-answer",
      .threads = 1,
      .max_threads = 4,
      .queue_capacity = 4096,
      .overflow = ::tools::platform::Executor::Overflow::reject,
      .on_error = [](std::string_view s) { syslog()->error("after-answer task failed: " + std::string(s)); }});
  p.role_repo = internal::repository::role_repo::NewRoleRepo(p.extractor);
  p.role_use_case = internal::use_cases::role_use_case::NewUseCase(p.injector, p.extractor, p.role_model, p.role_repo,
                                                                   p.users_repo, p.user_access_cache);
  p.role = std::make_unique<api::http::client_api::role::Handler>(
      p.role_use_case, p.rest, p.user_access_cache, p.after_answer,
      api::http::client_api::role::Settings{.warn = [](const std::string& s) { syslog()->warn(s); }});
  p.users_producer = internal::remote::users_producer::NewUserProducer(
      {p.metadata_db, p.redis_db, p.rabbit, sl::CurrentLineLogger()});
  p.user_use_cases = internal::use_cases::user_use_cases::NewUserUseCases(
      {.users = p.users_repo,
       .roles = p.role_repo,
       .role_model = p.role_model,
       .injector = p.injector,
       .sessions = p.sessions,
       .cache = p.user_access_cache,
       .producer = p.users_producer,
       .error_log = [](const std::string& s) { syslog()->error(s); },
       .warn_log = [](const std::string& s) { syslog()->warn(s); }});
  p.user = std::make_unique<api::http::client_api::user::Handler>(p.user_use_cases, p.rest, p.after_answer);
  p.users_groups = std::make_unique<api::http::module_api::users_groups::Handler>(p.users_repo, p.rest);

  api::http::RouterDependencies deps;
  namespace ab = api::http::middleware::auth_backends;
  deps.AuthenticationMiddleware = std::make_shared<api::http::middleware::Authentication>(
      std::vector<ab::BackendPtr>{ab::NewUserAuthBackend({p.jwt, p.sessions, p.users_repo, p.access_control}),
                                  ab::NewUserTokenAuthBackend(),
                                  ab::NewUserSharedAuthBackend()});
  deps.AuthorizationMiddleware =
      std::make_shared<api::http::middleware::Handler>(p.rest, [] { return internal::logs::CurrentUserLogger(); });
  deps.LoadModuleMiddleware = std::make_shared<api::http::middleware::LoadModule>(
      cfg.shared_secret_key, [](const std::string& s) { syslog()->debug(s); });
  deps.RestService = p.rest;
  deps.SystemLog = line_log;
  deps.LogWithResponse = cfg.log_with_response;
  if (!cfg.shared_secret_key.empty()) deps.Secrets.push_back(cfg.shared_secret_key);
  auto* parts = &p;
  deps.handlers.set("client-api/auth LoginStandard", [parts](::tools::http::Context& c) { parts->auth->LoginStandard(c); });
  deps.handlers.set("client-api/auth Logout", [parts](::tools::http::Context& c) { parts->auth->Logout(c); });
  for (const auto& [name, fn] : std::vector<std::pair<std::string, void (api::http::client_api::role::Handler::*)(
                                      ::tools::http::Context&) const>>{
           {"Create", &api::http::client_api::role::Handler::Create},
           {"Get", &api::http::client_api::role::Handler::Get},
           {"List", &api::http::client_api::role::Handler::List},
           {"Edit", &api::http::client_api::role::Handler::Edit},
           {"DeleteMultiple", &api::http::client_api::role::Handler::DeleteMultiple},
           {"Validate", &api::http::client_api::role::Handler::Validate}}) {
    deps.handlers.set("client-api/role " + name, [parts, fn](::tools::http::Context& c) { (parts->role.get()->*fn)(c); });
  }
  {
    using UH = api::http::client_api::user::Handler;
    for (const auto& [name, fn] : std::vector<std::pair<std::string, void (UH::*)(::tools::http::Context&) const>>{
             {"Create", &UH::Create},
             {"Edit", &UH::Edit},
             {"List", &UH::List},
             {"Get", &UH::Get},
             {"Delete", &UH::Delete},
             {"DeleteList", &UH::DeleteList},
             {"UpdateToken", &UH::UpdateToken},
             {"ChangePassword", &UH::ChangePassword},
             {"EditSelf", &UH::EditSelf}}) {
      deps.handlers.set("client-api/user " + name, [parts, fn](::tools::http::Context& c) { (parts->user.get()->*fn)(c); });
    }
  }
  deps.handlers.set("module-api/users-groups ListUsers",
                    [parts](::tools::http::Context& c) { parts->users_groups->ListUsers(c); });
  deps.handlers.set("module-api/users-groups ListGroup",
                    [parts](::tools::http::Context& c) { parts->users_groups->ListGroup(c); });
  deps.handlers.set("client-api/health-check Get", [parts](::tools::http::Context& c) { parts->health->Get(c); });
  deps.handlers.set("client-api/metrics Metrics", [parts](::tools::http::Context& c) { parts->metrics->Metrics(c); });
  deps.handlers.set("client-api/ws ServeWebSocket", [parts](::tools::http::Context& c) { parts->ws->ServeWebSocket(c); });
  deps.handlers.set("client-api/ws-server ServeWSClient",
                    [parts](::tools::http::Context& c) { parts->ws_server->ServeWSClient(c); });
  deps.handlers.set("client-api/notification Send", [parts](::tools::http::Context& c) { parts->notification->Send(c); });
  deps.handlers.set("client-api/notification SendUser",
                    [parts](::tools::http::Context& c) { parts->notification->SendUser(c); });
  p.debug = std::make_unique<api::http::client_api::debug::Handler>(
      internal::services::metrics_service::NewService([](const std::string& s) { syslog()->error(s); }));
  deps.handlers.set("debug Statsviz", [parts](::tools::http::Context& c) { parts->debug->Statsviz(c); });
  deps.handlers.set("client-api/entity-dependencies GetDependencies",
                    [parts](::tools::http::Context& c) { parts->entity_dependencies_handler->GetDependencies(c); });
  p.router = api::http::NewRouter(std::move(deps));

  ::tools::http::ServerSettings hs;
  hs.host = cfg.http.host;
  hs.port = static_cast<std::uint16_t>(cfg.http.port);
  hs.read_timeout = std::chrono::seconds(cfg.http.read_timeout);
  hs.write_timeout = std::chrono::seconds(cfg.http.write_timeout);
  hs.max_header_bytes = static_cast<std::size_t>(cfg.http.max_header_size) << 20;
  hs.max_body_bytes = 0;  // no limit on request bodies
  hs.error_log = [](std::string_view s) { syslog()->error(std::string(s)); };
  p.http_server = std::make_unique<::tools::http::Server>(p.router->engine(), hs);

  p.cleaner = std::make_unique<internal::tools::background_tasks::ClearTmpJob>(
      cfg.tmp_storage_path, ::tools::platform::SystemClock::shared(),
      internal::tools::background_tasks::ClearTmpJob::Logs{
          .info = [](const std::string& s) { syslog()->info(s); },
          .warn = [](const std::string& s) { syslog()->warn(s); },
          .error = [](const std::string& s) { syslog()->error(s); }});
  return app;
}

int App::Run(bool migrate, bool force) {
  Parts& p = *p_;
  auto& cfg = *p.cfg;

  // 3. tracing
  internal::tracer::InitTracer();
  // 4. migrations on request
  if (migrate) {
    if (auto st = execute_migrations(state_); !st) fatal("cmd - Run executeMigrations failed: " + st.error().what());
  }
  // 5. entity-dependency listeners
  {
    auto ex = p.extractor;
    p.entity_dependencies->BindListeners(
        p.dataset_repo, p.users_repo,
        [ex](const Ctx& c, std::uint64_t id) -> ::tools::platform::Result<std::vector<::tools::entities::EntityInfo>> {
          auto r = internal::repository::datasource_repo::GetByGroupId(ex->ExtractDB(c), id);
          if (!r) return std::unexpected(r.error());
          std::vector<::tools::entities::EntityInfo> out;
          for (auto& [i, n] : *r) out.push_back({i, n});
          return out;
        });
  }

  // 6. termination helper, run context, task group
  internal::di::Termination term([](const std::string& s) { syslog()->info(s); },
                                 [](const std::string& s) { syslog()->error(s); });
  ::tools::platform::TaskGroup tasks(term.context());
  std::atomic<bool> task_failed{false};
  // A failed task ends the run context like a signal.
  auto go = [&](std::function<Status(const Ctx&)> f) {
    tasks.go([&, f = std::move(f)](const Ctx& c) -> Status {
      auto st = f(c);
      // only a failure while serving ends the run; errors of tasks ending with the run do not count
      if (!st && !term.context().done()) {
        task_failed = true;
        term.Cancel();
      }
      return st;
    });
  };

  // 7. schema check
  if (auto st = check_db(state_, force); !st) fatal("cmd - Run checkDB failed: " + st.error().what());

  // What an earlier run left behind is read now, before anything serves: a load started once the servers
  // run is not one of them.
  std::vector<internal::repository::dataset_repo::DatasetTables> unfinished, internal_datasets;
  if (auto r = p.dataset_repo->GetUnfinishedLoadTasks(term.context()); r) {
    unfinished = std::move(*r);
  } else {
    syslog()->errorf("cmd - rejectUnfinishedTasks GetUnfinishedLoadTasks failed: {}", r.error().what());
  }
  if (auto r = p.dataset_repo->ListInternal(term.context()); r) {
    internal_datasets = std::move(*r);
  } else {
    syslog()->error("Get internal dataset error: " + r.error().what());
  }

  // 8. temporary-file cleaner
  go([&](const Ctx& c) -> Status {
    p.cleaner->Start(c);
    return {};
  });
  // 9. replication answerers: each listens when this returns.
  p.answerers = internal::remote::synchronizer::startSynchronizerProducer(
      term.context(), {p.metadata_db, p.redis_db, p.rabbit, sl::CurrentLineLogger()}, ::tools::logging::standard());

  // 10. HTTP server; hook 2
  if (auto st = p.http_server->start(term.context()); !st) {
    syslog()->errorf("cmd - startHttpServer Start failed: {}",
                     st.error().wrap("http HttpServer Start ListenAndServe failed").what());
    fatal("cmd - startHttpServer Start failed: " + st.error().what());
  }
  syslog()->infof("HTTP server listening on {}", p.http_server->address());
  term.Register(2, "HTTPServer", [&](const Ctx&) {
    if (auto st = p.http_server->shutdown(std::chrono::seconds(10)); !st) {
      syslog()->errorf("cmd - startHttpServer Shutdown failed: {}", st.error().what());
    }
  });

  // 11. plug-in RPC server (pushed rows); it has no hook and is stopped after the others
  go([&](const Ctx&) -> Status {
    const std::string address = cfg.rpc_socket_path + "MANAGER.sock";
    if (cfg.rpc_network == "unix") RemoveStaleSocket(address);
    auto st = ::service::CoreListen(cfg.rpc_network, address, "CORE", p.push_handlers,
                                    [](const std::string& s) { syslog()->info(s); },
                                    {.server = p.rpc_server.get(), .exit_on_listen_failure = false, .on_listening = {}});
    if (!st) syslog()->errorf("cmd - startRpcServer Run failed: {}", st.error().what());
    return st;
  });
  // 12. browser WebSocket service; hook 3
  term.Register(3, "wsService", [&](const Ctx&) { p.browsers->Shutdown(); });

  // 13. registration; hook 4
  go([&](const Ctx& c) -> Status {
    auto backoff = ::tools::backoff::SigmoidBackoff(15);
    while (true) {
      auto [ok, id] = p.gateway->Hello(c, cfg.discovery_address, p.role_model->GetRoleModel());
      if (ok) {
        syslog()->info("service registry success");
        cfg.gateway_instance_id = id;
        internal::logs::InitializeSystemLogger(p.log_settings, p.log_hooks, id);
        internal::logs::InitializeUserLogger(p.log_settings, p.log_hooks, id);
        return {};
      }
      if (auto st = backoff.BackoffRetry(c); !st) {
        return ::tools::platform::fail_wrap(st.error(), "cmd - registerService BackoffRetry failed");
      }
    }
  });
  term.Register(4, "serviceRegistry", [&](const Ctx& c) {
    (void)p.gateway->Goodbye(c, cfg.discovery_address, cfg.gateway_instance_id.load());
  });

  // 14. AMQP consumer server; hook 1
  go([&](const Ctx& c) -> Status {
    auto st = p.amqp_server->ListenAndServe(c);
    if (!st && c.done()) return {};  // stopped by its hook
    if (!st) syslog()->errorf("cmd - startRabbitMQServer ListenAndServe failed: {}", st.error().what());
    return st;
  });
  term.Register(1, "RabbitMQServer", [&](const Ctx& c) {
    if (auto st = p.amqp_server->Shutdown(c); !st) {
      syslog()->errorf("cmd - startRabbitMQServer Shutdown failed: {}", st.error().what());
    }
  });
  // 15. scheduler consumer
  go([](const Ctx& c) { return SchedulerListen(c); });

  // 16. plug-in check
  {
    const Ctx& c = term.context();
    auto rows = p.plugins_repo->GetPlugins(c);
    if (!rows) {
      fatal("cmd - checkPlugins Invoke failed: " + rows.error().wrap("cmd - checkPlugins GetPlugins failed").what());
    }
    for (const auto& row : *rows) {
      bool status = true;
      if (auto st = p.plugins->Get(c, row.name); !st) {
        syslog()->warn("[checkPlugins] Plugin loading error: " + row.name);
        status = false;
      }
      if (auto st = p.plugins_repo->UpdateStatus(c, row.name, status); !st) {
        fatal("cmd - checkPlugins Invoke failed: " + st.error().wrap("cmd - checkPlugins UpdateStatus failed").what());
      }
    }
  }
  // 17. loads left unfinished by an earlier run
  {
    const Ctx& c = term.context();
    std::vector<std::uint64_t> ids;
    for (const auto& d : unfinished) {
      ids.push_back(d.id);
      if (d.local_id && !d.pending_collection_name.empty() && d.pending_collection_name != d.collection_name) {
        if (auto st = p.cache->Drop(d.pending_collection_name); !st) {
          syslog()->errorf("cmd - rejectUnfinishedTasks Drop failed: {}", st.error().what());
        }
      }
    }
    if (auto st = p.dataset_repo->RejectUnfinishedLoadTasks(c, "server shutdown", ids); !st) {
      syslog()->errorf("cmd - rejectUnfinishedTasks RejectUnfinishedLoadTasks failed: {}", st.error().what());
    }
  }
  // 18. internal datasets left by an earlier run
  if (!internal_datasets.empty()) {
    const Ctx& c = term.context();
    syslog()->info("internal datasets found: " + std::to_string(internal_datasets.size()) + " starting to delete");
    bool failed = false;
    for (const auto& d : internal_datasets) {
      if (auto st = p.dataset_repo->Delete(c, d); !st) {
        syslog()->error("cmd - deleteInternalDatasets delete error:" + st.error().what());
        failed = true;
        break;
      }
      if (!d.collection_name.empty()) {
        if (auto st = p.cache->Drop(d.collection_name); !st) {
          syslog()->error("cmd - deleteInternalDatasets drop collection error:" + st.error().what());
          failed = true;
          break;
        }
      }
      if (!d.pending_collection_name.empty() && d.pending_collection_name != d.collection_name) {
        if (auto st = p.cache->Drop(d.pending_collection_name); !st) {
          syslog()->error("cmd - deleteInternalDatasets drop pending collection error:" + st.error().what());
          failed = true;
          break;
        }
      }
    }
    if (!failed) syslog()->info("internal datasets have been deleted");
  }

  // 19. wait for the end of the run, then the hooks within 30 s.
  auto done = term.Wait();
  if (!done) fatal("cmd - Run Wait failed: " + done.error().what());
  p.rpc_server->shutdown();
  (void)tasks.wait();
  return task_failed ? 1 : 0;
}

}  // namespace manager::cmd
