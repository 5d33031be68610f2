#include "logkeeper/cmd/app.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <cstring>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/logging/rotating_file.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "logkeeper/internal/migrations/migrations.hpp"

namespace logkeeper::cmd {

namespace fs = std::filesystem;
using tools::platform::Ctx;
using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;

std::shared_ptr<tools::logging::Logger> SetupServiceLog(const config::Config& cfg) {
  auto log = tools::logging::new_logger();
  auto fmt = std::make_shared<tools::logging::TextFormatter>();
  fmt->timestamp_format = "%Y-%m-%d %H:%M:%S";
  log->set_formatter(fmt);
  log->set_level(static_cast<tools::logging::Level>(std::min<std::uint64_t>(cfg.log.lvl, 6)));
  fs::path file = fs::path(cfg.repository.path) / "logkeeper" / "logkeeper.log";
  if (int e = tools::fsutil::MkdirAll(file.parent_path().string(), 0775); e != 0) {
    fmt::print(stderr, "logs Initialize MkdirAll failed: {}\n", std::strerror(e));
  } else {
    tools::logging::RotatingFileOptions o;
    o.filename = file.string();
    o.max_size_bytes = 500ull * 1024 * 1024;
    o.max_backups = 3;
    o.max_age_days = 28;
    o.compress = true;
    auto levels = tools::logging::all_levels();
    log->add_hook(
        std::make_shared<tools::logging::WriterHook>(std::make_shared<tools::logging::RotatingFile>(o), levels));
  }
  return log;
}

Result<std::shared_ptr<db_connector::DB>> ProvideDB(const config::Config& cfg,
                                                    std::shared_ptr<tools::logging::Logger> log,
                                                    tools::platform::TimerService* timers) {
  // The statement log (failures and slow statements only) goes to the service log.
  auto to_log = [log, timers](db_connector::Config& c) -> Status {
    if (log) c.log_writer = [log](std::string_view entry) { log->error(std::string(entry)); };
    c.pool.timers = timers;
    return {};
  };
  auto db = db_connector::OpenDB("postgres", cfg.database.dsn, {to_log});
  if (!db) return fail_wrap(db.error(), "cmd provideDb ConnectDB failed");
  return *db;
}

Result<std::shared_ptr<tools::redis::Client>> ProvideRedis(const config::Config& cfg) {
  auto [client, st] = db_connector::ConnectRedis(cfg.redis.host, cfg.redis.port, cfg.redis.password, cfg.redis.username,
                                                 static_cast<int>(cfg.redis.db));
  if (!st) return fail_wrap(st.error(), "di provideRedis ConnectRedis failed");
  return client;
}

namespace {

Result<std::unique_ptr<::migrations::Runner>> runner_for(tools::db::Conn& conn, std::string_view version,
                                                         std::shared_ptr<tools::logging::Logger> log) {
  return internal::migrations::new_runner(conn, version, tools::service_kit::RunnerLog(std::move(log)));
}

}  // namespace

Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log) {
  auto db = ProvideDB(cfg, log);
  if (!db) return fail_wrap(db.error(), "cmd executeMigrations Invoke constructor failed");
  auto conn = (*db)->pool()->acquire(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!conn) return fail_wrap(conn.error(), "cmd executeMigrations Invoke constructor failed");
  auto runner = runner_for(**conn, config::kBuildVersion, log);
  if (!runner) return fail_wrap(runner.error(), "cmd executeMigrations Invoke constructor failed");
  if (auto st = (*runner)->migrate(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !st)
    return fail_wrap(st.error(), "cmd executeMigrations Invoke Migrate failed");
  return {};
}

Status Downgrade(const config::Config& cfg, const std::string& version, std::shared_ptr<tools::logging::Logger> log) {
  auto db = ProvideDB(cfg, log);
  if (!db) return fail_wrap(db.error(), "cmd Downgrade Invoke constructor failed");
  auto conn = (*db)->pool()->acquire(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!conn) return fail_wrap(conn.error(), "cmd Downgrade Invoke constructor failed");
  auto runner = runner_for(**conn, version, log);
  if (!runner) return fail_wrap(runner.error(), "cmd Downgrade Invoke constructor failed");
  if (auto st = (*runner)->downgrade(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !st)
    return fail_wrap(st.error(), "cmd Downgrade Invoke Downgrade failed");
  return {};
}

Result<::migrations::Fulfilment> CheckDB(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log) {
  auto db = ProvideDB(cfg, log);
  if (!db) return fail_wrap(db.error(), "cmd checkDB Invoke migratorConstructor failed");
  auto conn = (*db)->pool()->acquire(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!conn) return fail_wrap(conn.error(), "cmd checkDB Invoke migratorConstructor failed");
  auto runner = runner_for(**conn, config::kBuildVersion, log);
  if (!runner) return fail_wrap(runner.error(), "cmd checkDB Invoke migratorConstructor failed");
  auto answer = (*runner)->check(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!answer) return fail_wrap(answer.error(), "cmd checkDB Invoke CheckFulfillment failed");
  return *answer;
}

App::App(const config::Config& cfg, tools::service_kit::Runtime& rt) : cfg_(cfg), rt_(rt), log_(rt.log) {}

App::~App() {
  if (http_server_ && http_server_->running()) (void)http_server_->shutdown(std::chrono::seconds(10));
  if (amqp_conn_) amqp_conn_->Close();
}

Result<std::unique_ptr<App>> App::Build(const config::Config& cfg, tools::service_kit::Runtime& rt) {
  std::unique_ptr<App> app(new App(cfg, rt));
  if (auto st = app->build(); !st) return std::unexpected(st.error());
  return app;
}

Status App::build() {
  namespace gw = tools::remote::gateway_client;
  // Outgoing calls: the gateway (registration, discovery) and the manager (access of the caller).
  http_client_ = tools::remote::NewHTTPClientService();
  gw::Config gcfg;
  gcfg.BackURL = cfg_.module.back_url;
  gcfg.Name = config::kServiceName;
  gcfg.DisplayName = "Logkeeper";
  gcfg.ModuleKey = 7;
  gcfg.DiscoveryAddress = cfg_.discovery.url;
  gcfg.Version = config::kBuildVersion;
  gcfg.ModuleToken = cfg_.module.token;
  gateway_ = gw::NewClient(http_client_, gcfg, log_);
  registration_ = std::make_unique<tools::service_kit::Registration>(
      gateway_, cfg_.discovery.url, log_,
      tools::service_kit::RegistrationOptions{.stopped_context = "cmd registerService BackoffRetry failed",
                                              .retry_lines_to_debug = true});
  manager_ = tools::remote::manager_client::NewManagerHTTPClient(http_client_, gateway_, "manager", cfg_.module.token,
                                                                 {.log = log_});
  if (!manager_) return fail("manager_client NewManagerHTTPClient NewManagerHTTPClient failed");
  auth_cache_ = std::make_unique<tools::module::DefaultCacheBackend>(rt_.timers);
  tools::middleware::AuthMiddlewareSettings as;
  as.cache = auth_cache_.get();
  as.logger = log_;
  auth_ = tools::middleware::NewAuthMiddleware(std::make_shared<tools::module::ManagerClientAccess>(manager_), "", as);

  rest_ = tools::service_request::NewRestService(log_);
  metrics_ = std::make_shared<tools::service_request::MetricsService>(log_);

  auto db = ProvideDB(cfg_, log_, &rt_.timers);
  if (!db) return std::unexpected(db.error());
  db_ = *db;
  extractor_ = std::make_shared<tools::service_request::Extractor>(db_->pool());
  auto redis = ProvideRedis(cfg_);
  if (!redis) return std::unexpected(redis.error());
  redis_ = *redis;

  auto repo = internal::system_logs_repository::NewRepo(cfg_.repository.path, log_);
  if (!repo) return std::unexpected(repo.error());
  system_logs_ = *repo;
  user_logs_ = internal::user_logs_repository::NewRepo(extractor_);
  use_case_ = internal::logs_use_case::NewUseCase(user_logs_);
  zip_ = internal::logs_service::NewService(system_logs_);

  // The broker: the reconnecting connection, the logs group and the consumer server.
  std::string url = cfg_.rabbit_mq.url();
  auto link = tools::rabbitmq::Dial(url, config::kServiceName);
  if (!link) {
    log_->errorf("di provideRabbit amqp.Dial failed: {}", link.error().what());
    return fail("di provideRabbit amqp.Dial failed");
  }
  auto dial_again = tools::rabbitmq::DialFuncFor(url, config::kServiceName);
  auto log = log_;
  amqp_conn_ = tools::rabbitmq::Connection::NewConnection(
      *link,
      [dial_again, log]() -> Result<std::shared_ptr<tools::rabbitmq::BrokerConnection>> {
        auto c = dial_again();
        if (!c) log->errorf("di provideRabbit NewConnection amqp.Dial failed: {}", c.error().what());
        return c;
      },
      log_);
  amqp_handler_ = std::make_shared<api::amqp::logs_amqp::Handler>(system_logs_, use_case_, log_);
  amqp_router_ = api::amqp::logs_amqp::ProvideRabbitRouter(amqp_handler_);
  amqp_server_ = api::amqp::logs_amqp::ProvideRabbitServer(amqp_conn_, amqp_router_, log_);

  logs_handler_ = std::make_shared<api::http::logs::Handler>(rest_, zip_, use_case_);
  api::http::RouterDeps rd;
  rd.health_check = tools::service_request::HealthCheckHandler(config::kBuildVersion);
  rd.metrics = tools::service_request::MetricsHandler(metrics_, rest_);
  rd.logs = logs_handler_;
  rd.auth = auth_;
  rd.log = log_;
  engine_ = api::http::NewRouter(rd);
  http_server_ = std::make_unique<tools::http::Server>(*engine_, api::http::ServerSettings(cfg_.http, log_));
  return {};
}

void App::RequestStop() { stop_.request_stop(); }

Status App::start_users_mirror() {
  namespace consumer = tools::synchronizer::consumer;
  if (!redis_) return fail("redis client is nil!");
  if (!amqp_conn_) return fail("rabbit connection is nil!");
  consumer::Params p;
  p.DB = db_;
  p.Redis = redis_;
  p.Rabbit = amqp_conn_;
  p.Propagator = rt_.tracer;
  p.ServiceName = config::kServiceName;
  p.ProducerServiceName = "manager";
  p.Entity = "app_users";
  p.MaxEventsQueueLen = 10000;
  p.Fields = {"id", "create_date", "update_date", "first_name", "middle_name", "last_name"};
  p.AppLog = log_;
  // A start-up of the mirror that cannot go on ends the process with its fatal line in the service log.
  p.Fatal = [log = log_](const std::string& line) { log->log(tools::logging::Level::Fatal, line); };
  if (mirror_idle_timeout_.count() > 0) p.ResponseIdleTimeout = mirror_idle_timeout_;
  auto c = consumer::NewConsumer({}, std::move(p));
  if (!c) return fail_wrap(c.error(), "cmd startSynchronizerConsumer Invoke NewConsumer failed");
  users_mirror_ = std::move(*c);
  users_mirror_->RouterBind(*amqp_router_);
  return {};
}

Status App::Start(tools::service_kit::Run& run) {
  auto& shutdown = run.shutdown();
  shutdown.hook_limit = std::chrono::seconds(10);
  shutdown.total_limit = std::chrono::seconds(30);
  tools::service_kit::LogHookSteps(shutdown, log_, "stopping");
  // What the servers report from here on is their ordinary end.
  run.on_stopping([this] { stopping_ = true; });

  // A server that cannot listen: the exit status's fatal line names the reason.
  if (auto st = http_server_->start(run.ctx()); !st) return fail_wrap(st.error(), "cmd startHttpServer Start failed");
  log_->infof("HTTP server listening on {}", http_server_->address());
  run.on_shutdown(3, "HTTPServer", [this](const Ctx&) -> Status {
    auto st = http_server_->shutdown(std::chrono::seconds(10));
    if (!st) log_->errorf("startHttpServer Shutdown failed: {}", st.error().what());
    return st;
  });

  run.go([this](const Ctx& ctx) { return registration_->Run(ctx); });
  run.on_shutdown(1, "ServiceRegistry", [this](const Ctx& ctx) { return registration_->Goodbye(ctx); });

  // The users mirror: resynchronised here when its stored position cannot be trusted (this waits for the
  // manager's answers), then kept current by the consumer server together with the log queues.
  if (auto st = start_users_mirror(); !st) {
    auto wrapped =
        fail_wrap(st.error(), "cmd startSynchronizerConsumers Invoke startSynchronizerConsumerAppUsers failed");
    log_->errorf("{}", wrapped.error().what());
    return wrapped;
  }

  run.go([this](const Ctx& ctx) -> Status {
    auto st = amqp_server_->ListenAndServe(ctx);
    if (!st && !ctx.done() && !stopping_.load()) {
      log_->errorf("cmd startRabbitMQServer ListenAndServe failed: {}", st.error().what());
      return st;
    }
    return {};
  });
  run.on_shutdown(2, "RabbitMQServer", [this](const Ctx& ctx) -> Status {
    auto st = amqp_server_->Shutdown(ctx);
    if (!st) log_->errorf("RabbitMQServer Shutdown failed: {}", st.error().what());
    return st;
  });
  return {};
}

Status App::Run() {
  tools::service_kit::ServeOptions o;
  o.watch_signals = false;
  o.stop = stop_.get_token();
  auto r = tools::service_kit::Serve(
      rt_, [this](tools::service_kit::Run& run) { return Start(run); }, o);
  if (amqp_conn_) amqp_conn_->Close();
  if (!r.started) return r.started;
  return r.tasks;
}

}  // namespace logkeeper::cmd
