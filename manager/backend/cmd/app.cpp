#include "manager/backend/cmd/app.hpp"
#include "manager/backend/cmd/stand_ins.hpp"
#include "manager/backend/internal/repository/db/dataset_cache_db.hpp"
// first: it names ::tools without the leading colons
#include "manager/backend/internal/logs/hooks/hooks.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/service/core_server.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "manager/backend/api/http/client-api/debug/debug.hpp"
#include "manager/backend/api/http/client-api/entity-dependencies/entity_dependencies.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/datasource-repo/group_lookup.hpp"
#include "manager/backend/internal/repository/db/injector.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/repository/group-repo/group_repo.hpp"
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
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"
#include "manager/backend/internal/tools/user-context/user_context.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "manager/backend/api/http/client-api/group/group.hpp"
#include "manager/backend/api/http/client-api/role/role.hpp"
#include "manager/backend/api/http/client-api/user/user.hpp"
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"
#include "manager/backend/internal/remote/users-producer/users_producer.hpp"
#include "manager/backend/internal/use-cases/user-use-cases/user_use_cases.hpp"
#include "manager/backend/internal/repository/role-repo/role_repo.hpp"
#include "manager/backend/internal/use-cases/role-use-case/role_use_case.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"
#include "manager/backend/internal/cache/reset-token-cache/reset_token_cache.hpp"
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/auth_use_cases.hpp"
#include "manager/backend/internal/services/auth-service/auth_service.hpp"
#include "manager/backend/api/http/client-api/app/app.hpp"
#include "manager/backend/cmd/plugins.hpp"
#include "manager/backend/api/http/client-api/plugin/plugin.hpp"
#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"
#include "manager/backend/internal/rpc-server/rpc_server.hpp"
#include "manager/backend/internal/services/cache-connector-service/cache_connector_service.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/use-cases/datasource-use-case/datasource_use_case.hpp"
#include "manager/backend/api/http/client-api/datasource/datasource.hpp"
#include "manager/backend/api/http/client-api/datasource-external/datasource_external.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"
#include "manager/backend/internal/tools/encryption/encryption.hpp"
#include "manager/backend/internal/use-cases/plugin-use-cases/plugin_use_cases.hpp"
#include "manager/backend/internal/use-cases/plugin-use-cases/stand_ins.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/external_login.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/services/oidc-service/oidc_service.hpp"
#include "manager/backend/api/http/client-api/openid/openid.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"
#include "manager/backend/internal/cache/openid-cache/openid_cache.hpp"
#include "manager/backend/internal/use-cases/openid-use-case/openid_use_case.hpp"
#include "manager/backend/api/http/client-api/auth/external.hpp"
#include "manager/backend/api/http/client-api/shared/shared.hpp"
#include "manager/backend/api/http/module-api/shared/shared.hpp"
#include "manager/backend/internal/use-cases/shared-use-case/shared_use_case.hpp"
#include "manager/backend/api/http/client-api/dataset/data-restrictions/data_restrictions.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"
#include "manager/backend/internal/use-cases/data-restrictions-use-case/data_restrictions_use_case.hpp"

namespace manager::cmd {

namespace {
// The bound of the work the composition's callbacks do outside a request: rejecting a stopped plug-in's
// loads, checking a browser's right to hear of a dataset.
constexpr std::chrono::seconds kCallbackTimeout{30};

// The names of the configured OpenID Connect providers, as application info lists them.
class OidcProviderNames final : public internal::services::auth_service::OIDCProviderRegistry {
 public:
  explicit OidcProviderNames(std::shared_ptr<internal::services::oidc_service::Registry> r) : r_(std::move(r)) {}
  std::vector<std::string> ActiveProviders() const override {
    std::vector<std::string> names;
    if (r_) {
      for (const auto& [name, provider] : r_->ActiveProviders()) names.push_back(name);
    }
    return names;
  }

 private:
  std::shared_ptr<internal::services::oidc_service::Registry> r_;
};
}  // namespace

namespace sl = ::tools::logging::system_logger;
namespace gw = ::tools::remote::gateway_client;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

namespace {

std::shared_ptr<sl::SystemLogger> syslog() { return sl::Current(); }

// A start-up that cannot go on ends the process at once, destructors left unrun: threads started by then (the
// broker connection's, the log hooks', the HTTP server's) keep running until the end, and the exit handlers
// would destroy the process-wide loggers and the parts' globals under them.
[[noreturn]] void fatal(const std::string& line) {
  syslog()->log(::tools::logging::Level::Fatal, line);
  std::fflush(nullptr);
  std::_Exit(1);
}

// The fatal line of a replication start-up that cannot go on: written like the composition root's own, after
// which the replication kit ends the process at once.
void fatal_line(const std::string& line) {
  syslog()->log(::tools::logging::Level::Fatal, line);
  std::fflush(nullptr);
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
  std::shared_ptr<internal::repository::group_repo::Repository> group_repo;
  std::shared_ptr<internal::repository::plugins_repo::Repository> plugins_repo;
  std::shared_ptr<internal::repository::access_rights_repo::Repository> access_rights_repo;

  // users, roles and sessions
  std::shared_ptr<internal::services::role_model_service::Service> role_model;
  std::shared_ptr<internal::cache::user_access_cache::Interface> user_access_cache;
  std::shared_ptr<internal::services::access_control_service::Service> access_control;
  std::shared_ptr<internal::services::access_rights_service::Service> access_rights;
  std::shared_ptr<internal::tools::jwt_service::Service> jwt;
  std::shared_ptr<internal::repository::token_repo::Interface> sessions;
  std::shared_ptr<internal::cache::reset_token_cache::Interface> reset_codes;
  std::shared_ptr<internal::cache::login_limit_cache::Interface> login_limit;
  std::shared_ptr<internal::use_cases::auth_use_cases::Interface> auth_use_case;
  std::unique_ptr<api::http::client_api::auth::Handler> auth;
  std::unique_ptr<api::http::client_api::group::Handler> groups;
  // audit records and deferred evictions, after the answer
  std::shared_ptr<::tools::platform::Executor> after_answer;
  std::shared_ptr<internal::repository::role_repo::Repository> role_repo;
  std::shared_ptr<internal::use_cases::role_use_case::Interface> role_use_case;
  std::unique_ptr<api::http::client_api::role::Handler> role;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> users_producer;
  std::shared_ptr<internal::use_cases::user_use_cases::Interface> user_use_cases;
  std::unique_ptr<api::http::client_api::user::Handler> user;
  std::unique_ptr<api::http::module_api::users_groups::Handler> users_groups;
  std::unique_ptr<api::http::module_api::check_access::Handler> check_access;
  std::shared_ptr<internal::repository::shared_repo::Repository> shared_repo;
  std::shared_ptr<internal::services::shared_auth_service::Service> shared_links;
  std::shared_ptr<internal::services::auth_service::OIDCProviderRegistry> oidc_registry;
  std::shared_ptr<internal::services::auth_service::Interface> auth_methods;
  std::unique_ptr<api::http::client_api::app::Handler> app_info;
  std::shared_ptr<internal::cache::openid_state_cache::SessionDataProvider> oidc_state;
  std::shared_ptr<internal::services::oidc_service::Registry> oidc_providers;
  std::shared_ptr<internal::integrations::integration_orvex::Service> orvex;
  std::shared_ptr<internal::use_cases::auth_use_cases::ExternalUseCase> external_login;
  std::unique_ptr<api::http::client_api::auth::ExternalHandler> external_auth;
  std::shared_ptr<internal::cache::openid_cache::Interface> openid_cache;
  std::shared_ptr<internal::use_cases::openid_use_case::UseCase> openid_use_case;
  std::unique_ptr<api::http::client_api::openid::Handler> openid;
  std::shared_ptr<internal::use_cases::shared_use_case::Interface> shared_use_case;
  std::unique_ptr<api::http::client_api::shared::Handler> shared_public;
  std::unique_ptr<api::http::module_api::shared::Handler> shared_module;

  // cache store and plug-in host
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache;
  std::shared_ptr<internal::repository::dataset_repo::LoadRepository> load_repo;
  std::shared_ptr<internal::repository::datasource_repo::Repository> datasource_repo;
  std::shared_ptr<internal::services::ms_manager_service::Interface> plugins;
  std::shared_ptr<internal::services::datasource_service::Interface> datasource_service;
  std::shared_ptr<internal::services::importer_service::Interface> importer;
  std::shared_ptr<internal::services::cache_connector_service::Interface> engines;
  std::shared_ptr<internal::rpc_server::plugin_api::PluginService> push_handlers;
  // data restrictions of datasets
  std::shared_ptr<internal::repository::dataset_repo::DataRestrictionsRepository> dataset_restrictions_repo;
  std::shared_ptr<internal::repository::data_restrictions_repo::Repository> data_restrictions_repo;
  std::shared_ptr<internal::use_cases::data_restrictions_use_case::Interface> data_restrictions;
  std::unique_ptr<api::http::client_api::dataset::data_restrictions::Handler> data_restrictions_handler;

  std::unique_ptr<::service::RpcServer> rpc_server;
  std::shared_ptr<internal::use_cases::plugin_use_cases::Interface> plugin_use_cases;
  std::unique_ptr<api::http::client_api::plugin::Handler> plugin_handler;
  std::shared_ptr<internal::use_cases::datasource_use_case::Interface> datasource_use_case;
  std::unique_ptr<api::http::client_api::datasource::Handler> datasource_handler;
  std::unique_ptr<api::http::client_api::datasource_external::Handler> datasource_external_handler;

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

// The process-wide loggers outlive the parts: a broker hook left in them would keep its delivery thread, the
// logs publisher and the broker connection (with its watcher, which reconnects while the broker is away)
// running into the process's exit, where they write through loggers the exit has already destroyed. So
// what still writes audit records (the after-answer work) drains first, the loggers go back to their local
// outputs, and the hooks are let go here, as their last owner: each hands on what it holds (a few seconds at
// most while the broker is away) and joins its thread while the connection still exists. The parts follow,
// the last built first.
App::~App() {
  Parts& p = *p_;
  if (p.after_answer) p.after_answer->stop(::tools::platform::Executor::StopMode::drain);
  const std::uint64_t instance_id = p.cfg ? p.cfg->gateway_instance_id.load() : 0;
  internal::logs::InitializeSystemLogger(p.log_settings, {}, instance_id);
  internal::logs::InitializeUserLogger(p.log_settings, {}, instance_id);
  p.log_hooks = {};
  p_.reset();
}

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
    p.group_repo = internal::repository::group_repo::NewGroupRepo(p.extractor);
    p.plugins_repo = internal::repository::plugins_repo::NewPluginRepo(p.extractor);
    p.access_rights_repo = internal::repository::access_rights_repo::NewAccRightsRepo(p.extractor);
  }
  p.role_model = internal::services::role_model_service::NewRoleModelService();
  p.access_rights =
      internal::services::access_rights_service::NewAccessRightsService(p.access_rights_repo, p.extractor);
  // The push server listens on a socket path: any other network is refused before anything starts.
  if (auto st = internal::rpc_server::CheckNetwork(cfg.rpc_network); !st)
    fatal("cmd - Run Invoke failed: " + st.error().what());
  {
    // The engine's failing statements go to the application log through the mapper adapter.
    auto mapper = std::make_shared<internal::logs::MapperLogger>(::tools::logging::standard());
    auto statements = std::make_shared<::tools::db::WriterSqlLogger>(
        ::tools::db::SqlLogConfig{.colorful = false},
        [mapper](std::string_view entry) { mapper->Error(Ctx(), "{}", entry); });
    auto engine = internal::repository::db::NewDatasetCacheDB(cfg.cache_type, cfg.cache_dsn, statements);
    if (!engine)
      fatal("cmd - Run Invoke failed: di - provideDatasetCacheDB NewDatasetCacheDB failed: " + engine.error().what());
    p.cache = std::shared_ptr<::cache_connector::EngineHandlersInterface>(std::move(*engine));
  }
  p.load_repo = internal::repository::dataset_repo::NewLoadRepo(p.extractor);
  p.datasource_repo = internal::repository::datasource_repo::NewDatasourceRepo(p.extractor);
  p.rpc_server = std::make_unique<::service::RpcServer>([](const std::string& s) { syslog()->info(s); });

  // Redis: "redis_db" first, then "redis_token_db"; a failed PING ends the process.
  {
    auto [db, st] = ::db_connector::ConnectRedis(cfg.redis_host, cfg.redis_port, cfg.redis_password, cfg.redis_username,
                                                 static_cast<int>(cfg.redis_db));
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
  // One line per outgoing exchange in the system log, then the trace headers.
  p.http_client = ::tools::remote::NewHTTPClientService(
      {::tools::remote::WithLogger(sl::CurrentLineLogger(), ::tools::remote::request_logger::ClientRequestFormatter,
                                   cfg.log_with_response),
       ::tools::remote::WithTraceInjection()});
  p.gateway = gw::NewClient(p.http_client, gw::Config{.FrontURL = cfg.front_url,
                                                      .BackURL = cfg.back_url,
                                                      .Name = "manager",
                                                      .DisplayName = "Manager",
                                                      .ModuleKey = 0,
                                                      .DiscoveryAddress = cfg.discovery_address,
                                                      .Version = manager::config::kBuildVersion,
                                                      .ModuleToken = cfg.shared_secret_key});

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
  {
    // A browser hears of a dataset only while its user may read it (super users: all; no snapshot: none).
    auto rights = p.access_rights;
    auto can_read = [rights](std::shared_ptr<const ::app_types::type_module::UserAccessInfo> caller,
                             std::uint64_t dataset_id) {
      if (!caller) return false;
      auto uc = internal::tools::user_context::UserContext::New(
          Ctx().with_timeout(kCallbackTimeout), {internal::tools::user_context::WithUserInfo(std::move(caller))});
      namespace ars = internal::services::access_rights_service;
      auto r = rights->HasAccessRights(
          uc, ars::VerifyParams{.EntityType = ars::ar::kEntityDataset, .EntityId = dataset_id, .Right = 1});
      return r.has_value() && r->allowed;
    };
    p.ws = std::make_unique<api::http::client_api::ws::Handler>(
        p.browsers, [](const std::string& s) { syslog()->error(s); }, can_read);
  }
  p.ws_server = std::make_unique<api::http::client_api::ws_server::Handler>(
      p.rooms, [](const std::string& s) { syslog()->error(s); }, [](const std::string& s) { syslog()->warn(s); });
  p.notification = std::make_unique<api::http::client_api::notification::Handler>(p.rest, p.browsers);

  // The plug-in host: processes, the data sources' fields, the load start, the push receiver, the API.
  {
    auto load_repo = p.load_repo;
    auto browsers = p.browsers;
    p.plugins = internal::services::ms_manager_service::NewService(
        p.plugins_repo,
        [load_repo, browsers](const std::string& plugin, const std::string& message) -> Status {
          auto ids = load_repo->RejectPluginTasks(Ctx().with_timeout(kCallbackTimeout), plugin, message);
          if (!ids) return std::unexpected(ids.error());
          for (auto id : *ids) browsers->BroadcastDatasetStateChanged(id, 2);
          return {};
        },
        plugin_host_settings(cfg));
    auto cipher = internal::tools::encryption::NewGCMEncryptionService(cfg.datasource_field_key);
    if (!cipher) fatal("cmd - Run Invoke failed: di - provideEncryption failed: " + cipher.error().what());
    p.datasource_service = internal::services::datasource_service::NewService(p.datasource_repo, *cipher, p.plugins);
    internal::services::importer_service::Settings is;
    is.rpc_network = cfg.rpc_network;
    is.rpc_socket_path = cfg.rpc_socket_path;
    is.debug = [](const std::string& s) { syslog()->debug(s); };
    is.error = [](const std::string& s) { syslog()->error(s); };
    p.importer = internal::services::importer_service::NewService(
        {p.cache, p.redis_db, p.load_repo, p.datasource_repo, p.plugins, p.datasource_service, p.browsers}, is);
    p.engines =
        internal::services::cache_connector_service::NewService(p.cache, p.datasource_repo, p.datasource_service);
    internal::rpc_server::plugin_api::Settings ps;
    ps.silence_timeout = std::chrono::seconds(cfg.plugin_load_silence_seconds);
    ps.error = [](const std::string& s) { syslog()->error(s); };
    ps.trace = [](const std::string& s) { syslog()->trace(s); };
    p.push_handlers = internal::rpc_server::plugin_api::NewPluginService(
        {p.cache, p.redis_db, p.load_repo, p.dataset_repo, p.injector, p.browsers, NewNoCalculatedColumns(),
         NewLoggedLoadEvents([](const std::string& s) { syslog()->info(s); })},
        ps);
    p.plugin_use_cases = internal::use_cases::plugin_use_cases::NewUseCase(
        {p.plugins_repo, p.plugins, p.datasource_repo, p.datasource_service,
         internal::use_cases::plugin_use_cases::NewTmpFileRepo(cfg.tmp_storage_path), p.access_rights,
         [](const std::string& s) { syslog()->error(s); }});
    p.plugin_handler = std::make_unique<api::http::client_api::plugin::Handler>(p.rest, p.plugin_use_cases);
    // Statements of the short-lived engines on source databases go to the application log (failures only).
    auto engine_log = std::make_shared<::tools::db::WriterSqlLogger>(
        ::tools::db::SqlLogConfig{.colorful = false},
        [](std::string_view entry) { ::tools::logging::standard()->error(std::string(entry)); });
    p.datasource_use_case = internal::use_cases::datasource_use_case::NewUseCase(
        {.injector = p.injector,
         .access = p.access_rights,
         .role_model = p.role_model,
         .rights_repo = p.access_rights_repo,
         .datasource_service = p.datasource_service,
         .importer = p.importer,
         .repo = p.datasource_repo,
         .plugins_repo = p.plugins_repo,
         .plugins = p.plugins,
         .engine_log = engine_log,
         .error = [](const std::string& s) { ::tools::logging::standard()->error(s); }});
    p.datasource_external_handler = std::make_unique<api::http::client_api::datasource_external::Handler>(
        p.rest, p.access_rights, p.datasource_use_case);
  }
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
  p.reset_codes = internal::cache::reset_token_cache::NewCache(p.redis_db);
  if (cfg.login_max_failures_per_user <= 0 || cfg.login_max_failures_per_client <= 0 ||
      cfg.login_failure_window_seconds <= 0) {
    fatal(
        "di - provideLoginLimit login_max_failures_per_user, login_max_failures_per_client and "
        "login_failure_window_seconds must be positive");
  }
  p.login_limit = internal::cache::login_limit_cache::NewCache(
      p.redis_db,
      {cfg.login_max_failures_per_user, cfg.login_max_failures_per_client,
       std::chrono::seconds(cfg.login_failure_window_seconds)},
      [](const Ctx& ctx, std::string_view method, const std::string& name, const std::string& client) {
        internal::logs::Audit(
            ctx, "LoginRefused",
            {{"auth_backend", std::string(method)}, {"client", client}, {"reason", "too many failed attempts"}},
            {{"userLogin", name}, {"userID", std::uint64_t{0}}});
      });
  p.shared_repo = internal::repository::shared_repo::NewRepo(p.extractor);
  p.shared_links = internal::services::shared_auth_service::NewService(cfg.secret_key);
  {
    if (cfg.session_expire_seconds <= 0 || cfg.session_remember_expire_seconds <= 0) {
      fatal("di - provideAuthUseCase session_expire_seconds and session_remember_expire_seconds must be positive");
    }
    namespace auc = internal::use_cases::auth_use_cases;
    auc::Settings us;
    us.session_lifetime = std::chrono::seconds(cfg.session_expire_seconds);
    us.remember_lifetime = std::chrono::seconds(cfg.session_remember_expire_seconds);
    p.auth_use_case = auc::NewUseCase(auc::Deps{{p.jwt, p.sessions}, p.users_repo, p.extractor, p.reset_codes}, us);
    api::http::client_api::auth::Settings s;
    s.api_method_active = cfg.auth_method_api_active;
    auto audit = [](const Ctx& ctx, const std::string& action,
                    const std::vector<::tools::logging::user_logger::AuditParam>& params,
                    const internal::models::Users& u) {
      internal::logs::Audit(ctx, action, params, {{"userLogin", u.Username}, {"userID", u.Base.Id}});
    };
    p.auth = std::make_unique<api::http::client_api::auth::Handler>(
        api::http::client_api::auth::Deps{
            p.rest, p.auth_use_case, p.jwt, p.users_repo, audit,
            // the user use cases are built below, before anything serves
            [parts = &p](const Ctx& c, std::uint64_t id) { return parts->user_use_cases->Get(c, id); }, p.login_limit},
        s);
  }

  p.groups = std::make_unique<api::http::client_api::group::Handler>(
      p.rest,
      internal::use_cases::group_use_case::NewUseCase({.groups = p.group_repo,
                                                       .users = p.users_repo,
                                                       .role_model = p.role_model,
                                                       .injector = p.injector,
                                                       .access_cache = p.user_access_cache,
                                                       .warn = [](const std::string& s) { syslog()->warn(s); }}));
  p.after_answer = std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{
      .name = "after-answer",
      .threads = 1,
      .max_threads = 4,
      .queue_capacity = 4096,
      .overflow = ::tools::platform::Executor::Overflow::reject,
      .on_error = [](std::string_view s) { syslog()->error("after-answer task failed: " + std::string(s)); }});
  if (p.datasource_use_case) {
    p.datasource_handler =
        std::make_unique<api::http::client_api::datasource::Handler>(p.rest, p.datasource_use_case, p.after_answer);
  }
  p.role_repo = internal::repository::role_repo::NewRoleRepo(p.extractor);
  p.role_use_case = internal::use_cases::role_use_case::NewUseCase(p.injector, p.extractor, p.role_model, p.role_repo,
                                                                   p.users_repo, p.user_access_cache);
  p.role = std::make_unique<api::http::client_api::role::Handler>(
      p.role_use_case, p.rest, p.user_access_cache, p.after_answer,
      api::http::client_api::role::Settings{.warn = [](const std::string& s) { syslog()->warn(s); }});
  p.users_producer = internal::remote::users_producer::NewUserProducer(
      {p.metadata_db, p.redis_db, p.rabbit, sl::CurrentLineLogger(), fatal_line});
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
  {
    auto roles = p.role_repo;
    auto role_module_access = [roles](const Ctx& c, std::uint64_t role_id) {
      return roles->GetRoleModuleAccess(c, role_id);
    };
    p.check_access = std::make_unique<api::http::module_api::check_access::Handler>(
        api::http::module_api::check_access::Deps{.rest = p.rest,
                                                  .access_control = p.access_control,
                                                  .role_model = p.role_model,
                                                  .jwt = p.jwt,
                                                  .role_module_access = std::move(role_module_access),
                                                  .sessions = p.sessions});
  }

  // External log-ins: directory, trusted header, OpenID Connect.
  {
    namespace auc = internal::use_cases::auth_use_cases;
    auc::ExternalSettings es;
    es.session_lifetime = std::chrono::seconds(cfg.session_expire_seconds);
    es.ldap.server = cfg.active_directory_server;
    es.ldap.port = cfg.active_directory_port;
    es.ldap.base_dn = cfg.active_directory_base_dn;
    es.ldap.ca_file = cfg.active_directory_ca_file;
    auto transport = auc::ParseLdapTransport(cfg.active_directory_tls);
    if (!transport) fatal("di - provideAuthUseCase " + transport.error().what());
    es.ldap.transport = *transport;
    if (es.ldap.transport == auc::LdapTransport::Plain) {
      syslog()->warn("di - provideAuthUseCase active_directory_tls is none: directory passwords travel in clear");
    }
    // The OpenID Connect registry (a provider whose discovery fails is logged and left out).
    p.oidc_state =
        internal::cache::openid_state_cache::NewCache(p.redis_db, [](const std::string& s) { syslog()->warn(s); });
    {
      const auto& o = cfg.oidc;
      internal::services::oidc_service::ProviderConfig pc{
          .active = o.auth_method_oidc_active,
          .provider = o.oidc_provider,
          .name = o.oidc_provider_name,
          .issuer = o.oidc_provider_issuer,
          .redirect_url = o.oidc_provider_redirect_url,
          .client_id = o.oidc_provider_client_id,
          .client_secret = o.oidc_provider_client_secret,
          .scope = o.oidc_provider_scope,
          .preferred_username_key = o.oidc_provider_claims_preferred_username_key,
          .email_key = o.oidc_provider_claims_email_key};
      p.oidc_providers =
          internal::services::oidc_service::NewService(Ctx(), pc, [](const std::string& s) { syslog()->error(s); });
      // The Orvex integration, always built (its filters apply whatever the provider); the variant's
      // provider is registered here, and one that cannot be discovered stops the start.
      namespace orvex = internal::integrations::integration_orvex;
      auto remote = orvex::NewIntegrationRemote(cfg.orvex_crm_integration_base_url);
      if (!remote) fatal("di - NewIntegrationRemote " + remote.error().what());
      auto service =
          orvex::NewIntegrationService(Ctx(), *p.oidc_providers, pc, orvex::NewIntegrationRepo(p.extractor), *remote);
      if (!service) fatal("cmd - Run Invoke failed: " + service.error().what());
      p.orvex = *service;
    }
    auc::ExternalDeps ed;
    ed.oidc = p.oidc_providers;
    ed.oidc_state = p.oidc_state;
    ed.injector = p.injector;
    ed.users = p.users_repo;
    ed.users_producer = p.users_producer;
    ed.jwt = p.jwt;
    ed.sessions = p.sessions;
    ed.error_log = [](const std::string& s) { syslog()->error(s); };
    ed.warn_log = [](const std::string& s) { syslog()->warn(s); };
    p.external_login = std::make_shared<auc::ExternalUseCase>(std::move(ed), es);

    api::http::client_api::auth::ExternalHandlerSettings hs;
    hs.ldap_active = cfg.auth_method_ldap_active;
    hs.custom_client_rec_active = cfg.auth_method_custom_client_rec_active;
    hs.custom_client_rec_header = cfg.custom_auth_client_rec_header_key;
    auto senders = ::tools::http::TrustedProxies::parse(
        api::http::client_api::auth::SplitList(cfg.custom_auth_client_rec_allowed_senders));
    if (!senders) fatal("di - provideAuthHandler custom_auth_client_rec_allowed_senders: " + senders.error().what());
    hs.allowed_senders = std::move(*senders);
    hs.login_limit = p.login_limit;
    p.external_auth = std::make_unique<api::http::client_api::auth::ExternalHandler>(
        p.rest, p.external_login, std::move(hs),
        [](const Ctx& c, const std::string& login, std::uint64_t id,
           const std::vector<std::pair<std::string, std::string>>& params) {
          std::vector<::tools::logging::user_logger::AuditParam> ap;
          for (const auto& [n, v] : params) ap.push_back({n, v});
          internal::logs::Audit(c, "Login", ap, {{"userLogin", login}, {"userID", id}});
        });
  }

  // Log-in methods: an inactive default method stops the start.
  {
    namespace as = internal::services::auth_service;
    p.oidc_registry = std::make_shared<OidcProviderNames>(p.oidc_providers);
    try {
      p.auth_methods = as::NewService(
          p.oidc_registry,
          as::Settings{cfg.auth_method_ldap_active, cfg.auth_method_custom_client_rec_active,
                       cfg.oidc.auth_method_oidc_active, cfg.auth_method_api_active, cfg.default_auth_method});
    } catch (const std::exception& e) {
      fatal(e.what());
    }
    p.app_info = std::make_unique<api::http::client_api::app::Handler>(
        p.rest, api::http::client_api::app::NewTableRoleReader(p.extractor), p.role_model, p.auth_methods,
        api::http::client_api::app::Settings{manager::config::kBuildVersion, cfg.application_mode_beta});
  }

  // Share links.
  p.shared_use_case =
      internal::use_cases::shared_use_case::NewUseCase(p.injector, p.jwt, p.shared_repo, p.shared_links);
  p.shared_public = std::make_unique<api::http::client_api::shared::Handler>(p.shared_use_case, p.rest, p.shared_links,
                                                                             p.login_limit);
  p.shared_module = std::make_unique<api::http::module_api::shared::Handler>(p.rest, p.access_control,
                                                                             p.shared_use_case, p.shared_links);
  p.dataset_restrictions_repo = internal::repository::dataset_repo::NewDataRestrictionsDatasetRepo(p.extractor);
  p.data_restrictions_repo = internal::repository::data_restrictions_repo::NewDataRestrictionsRepo(p.extractor);
  p.data_restrictions = internal::use_cases::data_restrictions_use_case::NewUseCase(
      p.access_rights, p.role_model, p.dataset_restrictions_repo, p.data_restrictions_repo, p.injector);
  p.data_restrictions_handler =
      std::make_unique<api::http::client_api::dataset::data_restrictions::Handler>(p.rest, p.data_restrictions);

  api::http::RouterDependencies deps;
  namespace ab = api::http::middleware::auth_backends;
  auto proxies = ::tools::http::TrustedProxies::parse(::tools::http::ServerSettings{}.trusted_proxies);
  if (!proxies) fatal("di - provideAuthentication TrustedProxies failed: " + proxies.error().what());
  deps.AuthenticationMiddleware = std::make_shared<api::http::middleware::Authentication>(
      std::vector<ab::BackendPtr>{ab::NewUserAuthBackend({p.jwt, p.sessions, p.users_repo, p.access_control}),
                                  ab::NewUserTokenAuthBackend({p.extractor, p.access_control}),
                                  ab::NewUserSharedAuthBackend({p.shared_repo, p.users_repo, p.access_control})},
      *proxies);
  deps.AuthorizationMiddleware = std::make_shared<api::http::middleware::Handler>(
      p.rest, [] { return internal::logs::CurrentUserLogger(); }, p.shared_links);
  // The built-in OpenID provider: flows in redis_db, ID tokens signed with the client's secret.
  p.openid_cache = internal::cache::openid_cache::NewCache(p.redis_db);
  p.openid_use_case = std::make_shared<internal::use_cases::openid_use_case::UseCase>(
      p.openid_cache, p.users_repo,
      internal::use_cases::openid_use_case::Settings{cfg.openid_client_id, cfg.openid_client_secret});
  p.openid = std::make_unique<api::http::client_api::openid::Handler>(
      p.openid_use_case, p.rest, deps.AuthenticationMiddleware, p.openid_cache,
      api::http::client_api::openid::Settings{cfg.openid_client_id, cfg.openid_client_secret,
                                              api::http::client_api::auth::SplitList(cfg.openid_redirect_uris),
                                              cfg.openid_external_url, p.login_limit},
      [](const Ctx& c, const std::string& login, std::uint64_t id) {
        internal::logs::Audit(c, "Login", {{"auth_backend", "openID"}}, {{"userLogin", login}, {"userID", id}});
      },
      [](const std::string& s) { syslog()->error(s); });
  deps.LoadModuleMiddleware = std::make_shared<api::http::middleware::LoadModule>(
      cfg.shared_secret_key, [](const std::string& s) { syslog()->debug(s); });
  deps.RestService = p.rest;
  deps.SystemLog = line_log;
  deps.LogWithResponse = cfg.log_with_response;
  if (!cfg.shared_secret_key.empty()) deps.Secrets.push_back(cfg.shared_secret_key);
  if (!cfg.openid_client_secret.empty()) deps.Secrets.push_back(cfg.openid_client_secret);
  // Request bodies per route class: small for JSON, the upload limit for files (also the server's cap).
  for (std::int64_t mib : {cfg.max_json_body_size, cfg.max_upload_body_size}) {
    if (mib <= 0 || mib > (std::int64_t(1) << 20)) {
      fatal("di - provideHttpServer max_json_body_size and max_upload_body_size must be from 1 to 1048576 (MiB)");
    }
  }
  deps.JsonBodyLimit = static_cast<std::size_t>(cfg.max_json_body_size) << 20;
  deps.UploadBodyLimit = static_cast<std::size_t>(cfg.max_upload_body_size) << 20;
  const std::size_t body_cap = std::max(deps.JsonBodyLimit, deps.UploadBodyLimit);
  auto* parts = &p;
  deps.handlers.set("client-api/auth LoginStandard",
                    [parts](::tools::http::Context& c) { parts->auth->LoginStandard(c); });
  deps.handlers.set("client-api/auth LoginLDAP",
                    [parts](::tools::http::Context& c) { parts->external_auth->LoginLDAP(c); });
  deps.handlers.set("client-api/auth LoginCustomClientREC",
                    [parts](::tools::http::Context& c) { parts->external_auth->LoginCustomClientREC(c); });
  deps.handlers.set("client-api/auth OIDCAuthRedirect",
                    [parts](::tools::http::Context& c) { parts->external_auth->OIDCAuthRedirect(c); });
  deps.handlers.set("client-api/auth OIDCAuthorize",
                    [parts](::tools::http::Context& c) { parts->external_auth->OIDCAuthorize(c); });
  for (const auto& [name, fn] : std::vector<
           std::pair<const char*, void (api::http::client_api::openid::Handler::*)(::tools::http::Context&) const>>{
           {"client-api/openid Auth", &api::http::client_api::openid::Handler::Auth},
           {"client-api/openid GetLoginForm", &api::http::client_api::openid::Handler::GetLoginForm},
           {"client-api/openid Login", &api::http::client_api::openid::Handler::Login},
           {"client-api/openid GetAgreementForm", &api::http::client_api::openid::Handler::GetAgreementForm},
           {"client-api/openid Agreement", &api::http::client_api::openid::Handler::Agreement},
           {"client-api/openid GetToken", &api::http::client_api::openid::Handler::GetToken}}) {
    deps.handlers.set(name, [parts, fn = fn](::tools::http::Context& c) { (parts->openid.get()->*fn)(c); });
  }
  deps.handlers.set("client-api/auth Logout", [parts](::tools::http::Context& c) { parts->auth->Logout(c); });
  deps.handlers.set("client-api/group List", [parts](::tools::http::Context& c) { parts->groups->List(c); });
  deps.handlers.set("client-api/group Get", [parts](::tools::http::Context& c) { parts->groups->Get(c); });
  deps.handlers.set("client-api/group Create", [parts](::tools::http::Context& c) { parts->groups->Create(c); });
  deps.handlers.set("client-api/group Edit", [parts](::tools::http::Context& c) { parts->groups->Edit(c); });
  deps.handlers.set("client-api/group DeleteSingle",
                    [parts](::tools::http::Context& c) { parts->groups->DeleteSingle(c); });
  deps.handlers.set("client-api/group DeleteMultiple",
                    [parts](::tools::http::Context& c) { parts->groups->DeleteMultiple(c); });
  for (const auto& [name, fn] : std::vector<
           std::pair<std::string, void (api::http::client_api::role::Handler::*)(::tools::http::Context&) const>>{
           {"Create", &api::http::client_api::role::Handler::Create},
           {"Get", &api::http::client_api::role::Handler::Get},
           {"List", &api::http::client_api::role::Handler::List},
           {"Edit", &api::http::client_api::role::Handler::Edit},
           {"DeleteMultiple", &api::http::client_api::role::Handler::DeleteMultiple},
           {"Validate", &api::http::client_api::role::Handler::Validate}}) {
    deps.handlers.set("client-api/role " + name,
                      [parts, fn](::tools::http::Context& c) { (parts->role.get()->*fn)(c); });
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
      deps.handlers.set("client-api/user " + name,
                        [parts, fn](::tools::http::Context& c) { (parts->user.get()->*fn)(c); });
    }
  }
  deps.handlers.set("module-api/users-groups ListUsers",
                    [parts](::tools::http::Context& c) { parts->users_groups->ListUsers(c); });
  deps.handlers.set("module-api/users-groups ListGroup",
                    [parts](::tools::http::Context& c) { parts->users_groups->ListGroup(c); });
  deps.handlers.set("module-api/check-access GetUserAccess",
                    [parts](::tools::http::Context& c) { parts->check_access->GetUserAccess(c); });
  deps.handlers.set("module-api/check-access GetModulesWithAccess",
                    [parts](::tools::http::Context& c) { parts->check_access->GetModulesWithAccess(c); });
  deps.handlers.set("module-api/check-access HasLogsAccess",
                    [parts](::tools::http::Context& c) { parts->check_access->HasLogsAccess(c); });
  deps.handlers.set("client-api/shared GetByHash",
                    [parts](::tools::http::Context& c) { parts->shared_public->GetByHash(c); });
  deps.handlers.set("client-api/shared Auth", [parts](::tools::http::Context& c) { parts->shared_public->Auth(c); });
  for (auto [name, op] : {std::pair{"Create", &api::http::module_api::shared::Handler::Create},
                          std::pair{"CheckAccess", &api::http::module_api::shared::Handler::CheckAccess},
                          std::pair{"Get", &api::http::module_api::shared::Handler::Get},
                          std::pair{"Update", &api::http::module_api::shared::Handler::Update},
                          std::pair{"Delete", &api::http::module_api::shared::Handler::Delete},
                          std::pair{"DeleteSource", &api::http::module_api::shared::Handler::DeleteSource},
                          std::pair{"UpdateUrl", &api::http::module_api::shared::Handler::UpdateUrl}}) {
    deps.handlers.set(std::string("module-api/shared ") + name,
                      [parts, op](::tools::http::Context& c) { (parts->shared_module.get()->*op)(c); });
  }
  deps.handlers.set("client-api/app Info", [parts](::tools::http::Context& c) { parts->app_info->Info(c); });
  deps.handlers.set("client-api/auth ResendPassword",
                    [parts](::tools::http::Context& c) { parts->auth->ResendPassword(c); });
  deps.handlers.set("client-api/auth ChangePassword",
                    [parts](::tools::http::Context& c) { parts->auth->ChangePassword(c); });
  {
    using DataRestrictions = api::http::client_api::dataset::data_restrictions::Handler;
    const std::pair<const char*, void (DataRestrictions::*)(::tools::http::Context&) const> methods[] = {
        {"GetRule", &DataRestrictions::GetRule},
        {"ListRules", &DataRestrictions::ListRules},
        {"ListAvailableRuleGroups", &DataRestrictions::ListAvailableRuleGroups},
        {"ListAvailableRuleUsers", &DataRestrictions::ListAvailableRuleUsers},
        {"ListRestrictionGroups", &DataRestrictions::ListRestrictionGroups},
        {"ListRestrictionUsers", &DataRestrictions::ListRestrictionUsers},
        {"Patch", &DataRestrictions::Patch},
        {"SaveRule", &DataRestrictions::SaveRule},
        {"DeleteRules", &DataRestrictions::DeleteRules}};
    for (const auto& [name, fn] : methods) {
      deps.handlers.set(std::string("client-api/dataset/data-restrictions ") + name,
                        [parts, fn](::tools::http::Context& c) { (parts->data_restrictions_handler.get()->*fn)(c); });
    }
  }
  deps.handlers.set("client-api/health-check Get", [parts](::tools::http::Context& c) { parts->health->Get(c); });
  deps.handlers.set("client-api/metrics Metrics", [parts](::tools::http::Context& c) { parts->metrics->Metrics(c); });
  deps.handlers.set("client-api/ws ServeWebSocket",
                    [parts](::tools::http::Context& c) { parts->ws->ServeWebSocket(c); });
  deps.handlers.set("client-api/ws-server ServeWSClient",
                    [parts](::tools::http::Context& c) { parts->ws_server->ServeWSClient(c); });
  deps.handlers.set("client-api/notification Send",
                    [parts](::tools::http::Context& c) { parts->notification->Send(c); });
  deps.handlers.set("client-api/notification SendUser",
                    [parts](::tools::http::Context& c) { parts->notification->SendUser(c); });
  p.debug = std::make_unique<api::http::client_api::debug::Handler>(
      internal::services::metrics_service::NewService([](const std::string& s) { syslog()->error(s); }));
  deps.handlers.set("debug Statsviz", [parts](::tools::http::Context& c) { parts->debug->Statsviz(c); });
  deps.handlers.set("client-api/entity-dependencies GetDependencies",
                    [parts](::tools::http::Context& c) { parts->entity_dependencies_handler->GetDependencies(c); });
  if (parts->datasource_handler) {
    using DH = api::http::client_api::datasource::Handler;
    for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (DH::*)(::tools::http::Context&) const>>{
             {"List", &DH::List},
             {"Get", &DH::Get},
             {"Create", &DH::Create},
             {"Delete", &DH::Delete},
             {"DeleteMultiple", &DH::DeleteMultiple},
             {"Edit", &DH::Edit},
             {"GetConnectFields", &DH::GetConnectFields},
             {"CheckConnection", &DH::CheckConnection}}) {
      deps.handlers.set(std::string("client-api/datasource ") + name,
                        [parts, fn](::tools::http::Context& c) { (parts->datasource_handler.get()->*fn)(c); });
    }
  }
  if (parts->datasource_external_handler) {
    deps.handlers.set("client-api/datasource-external List",
                      [parts](::tools::http::Context& c) { parts->datasource_external_handler->List(c); });
    deps.handlers.set("client-api/datasource-external Get",
                      [parts](::tools::http::Context& c) { parts->datasource_external_handler->Get(c); });
  }
  deps.handlers.set("client-api/plugin List", [parts](::tools::http::Context& c) { parts->plugin_handler->List(c); });
  deps.handlers.set("client-api/plugin Get", [parts](::tools::http::Context& c) { parts->plugin_handler->Get(c); });
  deps.handlers.set("client-api/plugin Upload",
                    [parts](::tools::http::Context& c) { parts->plugin_handler->Upload(c); });
  deps.handlers.set("client-api/plugin DatasetList",
                    [parts](::tools::http::Context& c) { parts->plugin_handler->DatasetList(c); });
  deps.handlers.set("client-api/plugin GetColumns",
                    [parts](::tools::http::Context& c) { parts->plugin_handler->GetColumns(c); });
  deps.handlers.set("client-api/plugin CheckConnection",
                    [parts](::tools::http::Context& c) { parts->plugin_handler->CheckConnection(c); });
  p.router = api::http::NewRouter(std::move(deps));

  ::tools::http::ServerSettings hs;
  hs.host = cfg.http.host;
  hs.port = static_cast<std::uint16_t>(cfg.http.port);
  hs.read_timeout = std::chrono::seconds(cfg.http.read_timeout);
  hs.write_timeout = std::chrono::seconds(cfg.http.write_timeout);
  hs.max_header_bytes = static_cast<std::size_t>(cfg.http.max_header_size) << 20;
  hs.max_body_bytes = body_cap;
  hs.body_too_large = ::tools::rest_service::body_too_large_handler();  // the error answer's JSON form
  hs.error_log = [](std::string_view s) { syslog()->error(std::string(s)); };
  p.http_server = std::make_unique<::tools::http::Server>(p.router->engine(), hs);

  p.cleaner = std::make_unique<internal::tools::background_tasks::ClearTmpJob>(
      cfg.tmp_storage_path, ::tools::platform::SystemClock::shared(),
      internal::tools::background_tasks::ClearTmpJob::Logs{.info = [](const std::string& s) { syslog()->info(s); },
                                                           .warn = [](const std::string& s) { syslog()->warn(s); },
                                                           .error = [](const std::string& s) { syslog()->error(s); }});
  return app;
}

namespace {

// Steps 16 to 18 of the start: the plug-in check, then what an earlier run left unfinished.
// The bound of the start-up repairs (plug-in states, unfinished loads, internal datasets).
constexpr std::chrono::seconds kHousekeepingTimeout{30};

void housekeeping(App::Parts& p, const Ctx& c,
                  const std::vector<internal::repository::dataset_repo::DatasetTables>& unfinished,
                  const std::vector<internal::repository::dataset_repo::DatasetTables>& internal_datasets) {
  // 16. plug-in check
  {
    auto rows = p.plugins_repo->GetPlugins(c);
    if (!rows) {
      fatal("cmd - checkPlugins Invoke failed: " + rows.error().wrap("cmd - checkPlugins GetPlugins failed").what());
    }
    for (const auto& row : *rows) {
      bool status = true;
      if (auto st = p.plugins->Get(row.name); !st) {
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
    std::vector<std::uint64_t> ids;
    for (const auto& d : unfinished) {
      ids.push_back(d.id);
      if (d.local_id && !d.pending_collection_name.empty() && d.pending_collection_name != d.collection_name) {
        if (auto st = p.cache->Drop(c, d.pending_collection_name); !st) {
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
    syslog()->info("internal datasets found: " + std::to_string(internal_datasets.size()) + " starting to delete");
    bool failed = false;
    for (const auto& d : internal_datasets) {
      if (auto st = p.dataset_repo->Delete(c, d); !st) {
        syslog()->error("cmd - deleteInternalDatasets delete error:" + st.error().what());
        failed = true;
        break;
      }
      if (!d.collection_name.empty()) {
        if (auto st = p.cache->Drop(c, d.collection_name); !st) {
          syslog()->error("cmd - deleteInternalDatasets drop collection error:" + st.error().what());
          failed = true;
          break;
        }
      }
      if (!d.pending_collection_name.empty() && d.pending_collection_name != d.collection_name) {
        if (auto st = p.cache->Drop(c, d.pending_collection_name); !st) {
          syslog()->error("cmd - deleteInternalDatasets drop pending collection error:" + st.error().what());
          failed = true;
          break;
        }
      }
    }
    if (!failed) syslog()->info("internal datasets have been deleted");
  }
}

}  // namespace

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
          auto r = internal::repository::datasource_repo::GetByGroupId(c, ex->ExtractDB(c), id);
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
  // A failed task ends the run context like a signal: the ordinary shut-down follows, and the failure shows
  // only in the task's own error line.
  auto go = [&](std::function<Status(const Ctx&)> f) {
    tasks.go([&, f = std::move(f)](const Ctx& c) -> Status {
      auto st = f(c);
      if (!st && !term.context().done()) term.Cancel();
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
      term.context(), {p.metadata_db, p.redis_db, p.rabbit, sl::CurrentLineLogger(), fatal_line},
      ::tools::logging::standard());

  // 10. HTTP server; hook 2
  // A socket that cannot listen is the server task failing: it ends the run like any failed task.
  if (auto st = p.http_server->start(term.context()); !st) {
    syslog()->errorf("cmd - startHttpServer Start failed: {}",
                     st.error().wrap("http HttpServer Start ListenAndServe failed").what());
    term.Cancel();
  } else {
    syslog()->infof("HTTP server listening on {}", p.http_server->address());
  }
  term.Register(2, "HTTPServer", [&](const Ctx&) {
    if (auto st = p.http_server->shutdown(std::chrono::seconds(10)); !st) {
      syslog()->errorf("cmd - startHttpServer Shutdown failed: {}", st.error().what());
    }
  });

  // 11. plug-in RPC server (pushed rows); it has no hook and is stopped after the others
  go([&](const Ctx&) -> Status {
    auto st = internal::rpc_server::Run(cfg.rpc_network, cfg.rpc_socket_path, p.push_handlers, *p.rpc_server,
                                        [](const std::string& s) { syslog()->info(s); });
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

  // 16.-18. housekeeping, unless a failed task has already ended the run: its calls would only fail on the
  // ended context, and what it tidies waits for the next start.
  if (!term.context().done())
    housekeeping(p, term.context().with_timeout(kHousekeepingTimeout), unfinished, internal_datasets);

  // 19. wait for the end of the run, then the hooks within 30 s.
  auto done = term.Wait();
  if (!done) fatal("cmd - Run Wait failed: " + done.error().what());
  // "server shutdown": the plug-ins stop (their loads fail at the next start), then the push server and
  // the receiver.
  p.plugins->Shutdown();
  p.rpc_server->shutdown();
  p.push_handlers->Shutdown();
  (void)tasks.wait();
  return 0;
}

}  // namespace manager::cmd
