#pragma once
// The typed core the manager's feature modules are built from, and the shape of a module.
//
//   auto core = modules::BuildCore(cfg, log_settings, rt, system_logs);  // connections first; a failure ends it
//   modules::BrowserPush push(*core);
//   modules::PluginHost plugins(*core, push);                 // an earlier module's exports, by reference
//   for (auto& r : plugins.routes()) ...                      // rows bound to the handlers it owns
//
// Rules:
// - A module is handed the core and the earlier modules it needs (typed references, never a container), builds
//   its repositories, services, use cases and handlers, owns them, and gives back its routes. What later
//   modules or App::Run use of it is a public member or method of its class (its exports, start-up steps and
//   shut-down hooks).
// - The core is built once, in the order of the start-up (metadata database, cache store, Redis, broker); a
//   part that cannot be built ends the process with its fatal line (core.log.fatal()).
// - The runtime pieces come from the service kit's Runtime (the application log, the clock, the timer service,
//   the named executors) and the entry point (the system log); the core makes the audit log. They are handed to
//   constructors; nothing here reaches for a process-wide instance.
// - Only the composition root (App) builds the core and the modules; they live until the process ends its run.

#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manager/backend/internal/repository/db/dataset_cache_db.hpp"
#include "manager/backend/internal/logs/logs.hpp"
// first: it names ::tools without the leading colons
#include "manager/backend/internal/logs/hooks/hooks.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/service-kit/runtime.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/api/http/route.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/group-repo/group_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"
#include "manager/backend/internal/repository/token-repo/token_repo.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::cmd::modules {

// The bound of the work the modules' callbacks do outside a request: rejecting a stopped plug-in's loads,
// checking a browser's right to hear of a dataset.
inline constexpr std::chrono::seconds kCallbackTimeout{30};
// The name of the executor of the work after an answer (audit records, deferred evictions) in the runtime.
inline constexpr std::string_view kAfterAnswerExecutor = "after-answer";

using ::tools::platform::Ctx;
using ::tools::platform::Status;

// The system log's lines, written through the system logger of the moment (registration remakes it).
struct SystemLog {
  std::shared_ptr<::manager::internal::logs::SystemLogs> logs;

  void trace(const std::string& s) const;
  void debug(const std::string& s) const;
  void info(const std::string& s) const;
  void warn(const std::string& s) const;
  void error(const std::string& s) const;
  // Ends the process at once with a fatal line, destructors left unrun: threads started by then (the broker
  // connection's, the log hooks', the HTTP server's) keep running until the end, and the exit handlers would
  // destroy the process-wide loggers and the parts' globals under them.
  [[noreturn]] void fatal(const std::string& line) const;
  // The same as callbacks, for constructors that take one.
  using Sink = std::function<void(const std::string&)>;
  Sink trace_sink() const;
  Sink debug_sink() const;
  Sink info_sink() const;
  Sink warn_sink() const;
  Sink error_sink() const;
  // The line logger behind the lines (the access log, the outgoing exchanges, the replication kit).
  std::shared_ptr<::tools::logging::LineLogger> line_logger() const;
  // The fatal line of a start-up the replication kit cannot go on with (it then ends the process itself).
  void fatal_line(const std::string& s) const;
};

struct Core {
  ::manager::config::Config& cfg;
  ::manager::internal::logs::LogSettings log_settings;
  SystemLog log;
  // the application log (standard error and log_file; the runtime's log): statements that failed, the entity
  // registry's warnings
  std::shared_ptr<::tools::logging::Logger> app_log;
  // the wall clock every part that reads the time is handed (the runtime's)
  std::shared_ptr<::tools::platform::Clock> clock;
  // the trace-context propagator of HTTP requests, outgoing calls and replication (the runtime's tracer)
  std::shared_ptr<::tools::tracing::TextMapPropagator> tracer;
  // the timer service of the parts that fire deadlines and time-outs (the runtime's)
  ::tools::platform::TimerService& timers;

  // the metadata database and its transactions
  std::shared_ptr<::db_connector::DB> metadata_db;
  std::shared_ptr<::tools::db::Pool> metadata;
  std::shared_ptr<::db_connector::tx::Extractor> extractor;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  // repositories several modules read
  std::shared_ptr<::manager::internal::repository::dataset_repo::Repository> dataset_repo;
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users_repo;
  std::shared_ptr<::manager::internal::repository::group_repo::Repository> group_repo;
  std::shared_ptr<::manager::internal::repository::plugins_repo::Repository> plugins_repo;
  std::shared_ptr<::manager::internal::repository::access_rights_repo::Repository> access_rights_repo;
  std::shared_ptr<::manager::internal::repository::shared_repo::Repository> shared_repo;

  // the cache store, Redis ("redis_db" for snapshots and flows, "redis_token_db" for sessions), the broker
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache;
  std::shared_ptr<::tools::redis::Client> redis_db, redis_token_db;
  std::shared_ptr<::tools::rabbitmq::Connection> rabbit;
  std::shared_ptr<::tools::remote::logger::LogsPublisher> logs_publisher;
  ::manager::internal::logs::LogHooks log_hooks;
  std::shared_ptr<::tools::rabbitmq::Router> amqp_router;
  std::shared_ptr<::tools::rabbitmq::Server> amqp_server;

  // remote services
  ::tools::remote::HTTPClientServicePtr http_client;
  ::tools::remote::gateway_client::InterfacePtr gateway;

  // the REST layer and access: role model, entity rights, access snapshots, session tokens, share links
  std::shared_ptr<::tools::rest_service::Service> rest;
  std::shared_ptr<::manager::internal::services::role_model_service::Service> role_model;
  std::shared_ptr<::manager::internal::services::access_rights_service::Service> access_rights;
  std::shared_ptr<::manager::internal::cache::user_access_cache::Interface> user_access_cache;
  std::shared_ptr<::manager::internal::services::access_control_service::Service> access_control;
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt;
  std::shared_ptr<::manager::internal::repository::token_repo::Interface> sessions;
  std::shared_ptr<::manager::internal::services::shared_auth_service::Service> shared_links;
  std::shared_ptr<::manager::api::http::middleware::Authentication> authentication;
  std::shared_ptr<::manager::api::http::middleware::Handler> authorization;
  // The peers whose forwarding headers are believed (the HTTP server's and the authentication step's).
  std::vector<std::string> trusted_proxies;

  // the audit log (the users' actions), made once here
  std::shared_ptr<::manager::internal::logs::AuditLog> audit;

  // audit records and deferred evictions, after the answer: the runtime's "after-answer" executor, held here
  // without owning it (the runtime outlives the core; the composition root drains it before the parts go)
  std::shared_ptr<::tools::platform::Executor> after_answer;
};

// Builds the core in the start-up's order; a part that cannot be built ends the process (log.fatal()).
std::unique_ptr<Core> BuildCore(::manager::config::Config& cfg, ::manager::internal::logs::LogSettings log_settings,
                                ::tools::service_kit::Runtime& rt,
                                std::shared_ptr<::manager::internal::logs::SystemLogs> system_logs);

// A feature module: what it gives the composition root besides its exports.
class Module {
 public:
  virtual ~Module() = default;
  // Its routes, bound to the handlers it owns (none for a module without HTTP routes).
  virtual std::vector<::manager::api::http::Route> routes() = 0;
};

// The routes of several tables, in order: join(bind(a, a_routes()), bind(b, b_routes())).
template <class... Parts>
std::vector<::manager::api::http::Route> join(Parts&&... parts) {
  std::vector<::manager::api::http::Route> out;
  auto append = [&out](std::vector<::manager::api::http::Route> rs) {
    for (auto& r : rs) out.push_back(std::move(r));
  };
  (append(std::forward<Parts>(parts)), ...);
  return out;
}

}  // namespace manager::cmd::modules
