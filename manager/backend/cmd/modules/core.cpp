#include "manager/backend/cmd/modules/core.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/api/amqp/amqp.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/rpc-server/rpc_server.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"

namespace manager::cmd::modules {

namespace gw = ::tools::remote::gateway_client;
namespace internal = ::manager::internal;
namespace api = ::manager::api;

void SystemLog::fatal(const std::string& line) const {
  logs->current()->log(::tools::logging::Level::Fatal, line);
  ::tools::logging::AsyncWriter::flush_all();
  std::fflush(nullptr);
  std::_Exit(1);
}

void SystemLog::trace(const std::string& s) const { logs->current()->trace(s); }
void SystemLog::debug(const std::string& s) const { logs->current()->debug(s); }
void SystemLog::info(const std::string& s) const { logs->current()->info(s); }
void SystemLog::warn(const std::string& s) const { logs->current()->warn(s); }
void SystemLog::error(const std::string& s) const { logs->current()->error(s); }
SystemLog::Sink SystemLog::trace_sink() const {
  return [l = logs](const std::string& s) { l->current()->trace(s); };
}
SystemLog::Sink SystemLog::debug_sink() const {
  return [l = logs](const std::string& s) { l->current()->debug(s); };
}
SystemLog::Sink SystemLog::info_sink() const {
  return [l = logs](const std::string& s) { l->current()->info(s); };
}
SystemLog::Sink SystemLog::warn_sink() const {
  return [l = logs](const std::string& s) { l->current()->warn(s); };
}
SystemLog::Sink SystemLog::error_sink() const {
  return [l = logs](const std::string& s) { l->current()->error(s); };
}
std::shared_ptr<::tools::logging::LineLogger> SystemLog::line_logger() const { return logs->line_logger(); }
void SystemLog::fatal_line(const std::string& s) const {
  logs->current()->log(::tools::logging::Level::Fatal, s);
  std::fflush(nullptr);
}

std::unique_ptr<Core> BuildCore(::manager::config::Config& cfg, internal::logs::LogSettings log_settings,
                                ::tools::service_kit::Runtime& rt,
                                std::shared_ptr<internal::logs::SystemLogs> system_logs) {
  ::tools::di::NotNil(rt.log);
  ::tools::di::NotNil(rt.clock);
  ::tools::di::NotNil(system_logs);
  ::tools::di::NotNil(rt.tracer);
  auto core = std::unique_ptr<Core>(new Core{.cfg = cfg,
                                             .log_settings = std::move(log_settings),
                                             .log = SystemLog{std::move(system_logs)},
                                             .app_log = rt.log,
                                             .clock = rt.clock,
                                             .timers = rt.timers});
  Core& c = *core;
  c.tracer = rt.tracer;

  // The metadata database (the process ends when it cannot be opened).
  c.metadata_db = ::db_connector::ConnectDB("postgres", cfg.struct_db_dsn, {::db_connector::WithTimers(c.timers)});
  c.metadata = c.metadata_db->pool();
  c.extractor = ::db_connector::tx::NewDBExtractor(c.metadata);
  c.injector = ::db_connector::tx::NewDBInjector(c.metadata);
  c.dataset_repo = internal::repository::dataset_repo::NewDatasetRepo(c.extractor);
  c.users_repo = internal::repository::users_repo::NewUsersRepo(c.extractor);
  c.group_repo = internal::repository::group_repo::NewGroupRepo(c.extractor);
  c.plugins_repo = internal::repository::plugins_repo::NewPluginRepo(c.extractor);
  c.access_rights_repo = internal::repository::access_rights_repo::NewAccRightsRepo(c.extractor);
  c.shared_repo = internal::repository::shared_repo::NewRepo(c.extractor);
  c.role_model = internal::services::role_model_service::NewRoleModelService();
  c.access_rights =
      internal::services::access_rights_service::NewAccessRightsService(c.access_rights_repo, c.extractor);
  // The push server listens on a socket path: any other network is refused before anything starts.
  if (auto st = internal::rpc_server::CheckNetwork(cfg.rpc_network); !st)
    c.log.fatal("cmd - Run Invoke failed: " + st.error().what());
  {
    // The engine's failing statements go to the application log through the mapper adapter.
    auto mapper = std::make_shared<internal::logs::MapperLogger>(c.app_log);
    auto statements = std::make_shared<::tools::db::WriterSqlLogger>(
        ::tools::db::SqlLogConfig{.colorful = false},
        [mapper](std::string_view entry) { mapper->Error(Ctx(), "{}", entry); });
    auto engine = internal::repository::db::NewDatasetCacheDB(cfg.cache_type, cfg.cache_dsn, statements);
    if (!engine)
      c.log.fatal("cmd - Run Invoke failed: di - provideDatasetCacheDB NewDatasetCacheDB failed: " +
                  engine.error().what());
    c.cache = std::shared_ptr<::cache_connector::EngineHandlersInterface>(std::move(*engine));
  }

  // Redis: "redis_db" first, then "redis_token_db"; a failed PING ends the process.
  {
    auto [db, st] = ::db_connector::ConnectRedis(cfg.redis_host, cfg.redis_port, cfg.redis_password, cfg.redis_username,
                                                 static_cast<int>(cfg.redis_db));
    if (!st) c.log.fatal("di - provideRedisDb ConnectRedis failed: " + st.error().what());
    c.redis_db = db;
    auto [tdb, tst] = ::db_connector::ConnectRedis(cfg.redis_host, cfg.redis_port, cfg.redis_password,
                                                   cfg.redis_username, static_cast<int>(cfg.redis_token_db));
    if (!tst) c.log.fatal("di - provideRedisTokenDb ConnectRedis failed: " + tst.error().what());
    c.redis_token_db = tdb;
  }

  // AMQP: the reconnecting connection, the logs publisher and the two log hooks, the empty consumer server.
  {
    const std::string url = cfg.rabbit_mq.url();
    auto broker = ::tools::rabbitmq::Dial(url, "manager");
    if (!broker) c.log.fatal("cmd - Run Invoke failed: di - provideRabbit Dial failed: " + broker.error().what());
    c.rabbit = ::tools::rabbitmq::Connection::NewConnection(*broker, ::tools::rabbitmq::DialFuncFor(url, "manager"),
                                                            c.app_log);
    auto pub = ::tools::remote::logger::NewLogsPublisher(c.rabbit);
    if (!pub) c.log.fatal("cmd - Run Invoke failed: " + pub.error().what());
    c.logs_publisher = *pub;
    c.log_hooks.rabbitmq_hook = internal::logs::hooks::NewRabbitmqHook(c.logs_publisher);
    c.log_hooks.rabbitmq_user_hook = internal::logs::hooks::NewUserRabbitmqHook(c.logs_publisher);
    c.amqp_router = api::amqp::ProvideRabbitRouter();
    c.amqp_server = api::amqp::ProvideRabbitServer(c.rabbit, c.amqp_router, c.app_log);
  }
  // Audit records are kept from the start (instance 0); registration switches the identifier.
  c.audit = std::make_shared<internal::logs::AuditLog>(c.log_settings, c.app_log);
  c.audit->Initialize(c.log_hooks, 0);

  // Remote services: one line per outgoing exchange in the system log, then the trace headers.
  c.http_client = ::tools::remote::NewHTTPClientService(
      {::tools::remote::WithLogger(c.log.line_logger(), ::tools::remote::request_logger::ClientRequestFormatter,
                                   cfg.log_with_response),
       ::tools::remote::WithTraceInjection(c.tracer)});
  c.gateway = gw::NewClient(c.http_client,
                            gw::Config{.FrontURL = cfg.front_url,
                                       .BackURL = cfg.back_url,
                                       .Name = "manager",
                                       .DisplayName = "Manager",
                                       .ModuleKey = 0,
                                       .DiscoveryAddress = cfg.discovery_address,
                                       .Version = manager::config::kBuildVersion,
                                       .ModuleToken = cfg.shared_secret_key},
                            c.app_log);

  c.rest = ::tools::rest_service::NewRestService(
      {.log_unhandled = [log = c.log](const ::tools::platform::Error& e) { log.error(e.what()); }});

  // Access snapshots in redis_db, sessions in redis_token_db.
  c.user_access_cache = internal::cache::user_access_cache::NewRedisCache(c.redis_db);
  c.access_control = internal::services::access_control_service::NewAccessControlService(
      c.role_model, c.user_access_cache, ::db_connector::tx::DB::from_pool(c.metadata));
  // Session and share-link tokens are signed with secret_key: a short key is refused, the published
  // default only warned about (every installation should set its own).
  if (cfg.secret_key.size() < 32) c.log.fatal("di - provideJWTService secret_key must hold at least 32 bytes");
  if (cfg.secret_key == manager::config::Config{}.secret_key) {
    c.log.warn("di - provideJWTService secret_key is the published default; set a key of your own");
  }
  c.jwt = internal::tools::jwt_service::NewJWTService(cfg.secret_key);
  c.sessions = internal::repository::token_repo::NewTokenRepository(c.redis_token_db, c.app_log);
  c.shared_links = internal::services::shared_auth_service::NewService(cfg.secret_key, c.clock);

  // Authentication (session, API token, share link) and the authorization steps of the routes.
  {
    namespace ab = api::http::middleware::auth_backends;
    for (std::string_view rest = cfg.trusted_proxies; !rest.empty();) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) c.trusted_proxies.emplace_back(item);
    }
    auto proxies = ::tools::http::TrustedProxies::parse(c.trusted_proxies);
    if (!proxies) c.log.fatal("di - provideAuthentication trusted_proxies: " + proxies.error().what());
    c.authentication = std::make_shared<api::http::middleware::Authentication>(
        std::vector<ab::BackendPtr>{ab::NewUserAuthBackend({c.jwt, c.sessions, c.users_repo, c.access_control}),
                                    ab::NewUserTokenAuthBackend({c.extractor, c.access_control}),
                                    ab::NewUserSharedAuthBackend({c.shared_repo, c.users_repo, c.access_control})},
        *proxies);
    c.authorization = std::make_shared<api::http::middleware::Handler>(
        c.rest, [audit = c.audit] { return audit->Current(); }, c.shared_links,
        [links = c.shared_repo](const ::tools::platform::Ctx& ctx, std::uint64_t id) {
          return links->ListLinkDatasets(ctx, id);
        });
  }

  auto& after_answer = rt.executors[std::string(kAfterAnswerExecutor)];
  after_answer = std::make_unique<::tools::platform::Executor>(::tools::platform::Executor::Options{
      .name = std::string(kAfterAnswerExecutor),
      .threads = 1,
      .max_threads = 4,
      .queue_capacity = 4096,
      .overflow = ::tools::platform::Executor::Overflow::reject,
      .on_error = [log = c.log](std::string_view s) { log.error("after-answer task failed: " + std::string(s)); }});
  c.after_answer = std::shared_ptr<::tools::platform::Executor>(std::shared_ptr<void>(), after_answer.get());
  return core;
}

}  // namespace manager::cmd::modules
