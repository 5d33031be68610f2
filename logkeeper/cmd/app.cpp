#include "logkeeper/cmd/app.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <cstring>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/logging/rotating_file.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/platform/task_group.hpp"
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
  tools::logging::set_standard(log);
  return log;
}

Result<std::shared_ptr<db_connector::DB>> ProvideDB(const config::Config& cfg,
                                                    std::shared_ptr<tools::logging::Logger> log) {
  // The statement log (failures and slow statements only) goes to the service log.
  auto to_log = [log](db_connector::Config& c) -> Status {
    if (log) c.log_writer = [log](std::string_view entry) { log->error(std::string(entry)); };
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

::migrations::LogFn runner_log(std::shared_ptr<tools::logging::Logger> log) {
  return [log](const std::string& line) {
    std::string t = line;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    log->info(t);
  };
}

Result<std::unique_ptr<::migrations::Runner>> runner_for(tools::db::Conn& conn, std::string_view version,
                                                         std::shared_ptr<tools::logging::Logger> log) {
  return internal::migrations::new_runner(conn, version, runner_log(std::move(log)));
}

}  // namespace

Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log) {
  auto conn = tools::db::postgres::PgConn::open(cfg.database.dsn);
  if (!conn) return fail_wrap(conn.error(), "cmd executeMigrations Invoke constructor failed");
  auto runner = runner_for(**conn, config::kBuildVersion, log);
  if (!runner) return fail_wrap(runner.error(), "cmd executeMigrations Invoke constructor failed");
  if (auto st = (*runner)->migrate(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !st)
    return fail_wrap(st.error(), "cmd executeMigrations Invoke Migrate failed");
  return {};
}

Status Downgrade(const config::Config& cfg, const std::string& version, std::shared_ptr<tools::logging::Logger> log) {
  auto conn = tools::db::postgres::PgConn::open(cfg.database.dsn);
  if (!conn) return fail_wrap(conn.error(), "cmd Downgrade Invoke constructor failed");
  auto runner = runner_for(**conn, version, log);
  if (!runner) return fail_wrap(runner.error(), "cmd Downgrade Invoke constructor failed");
  if (auto st = (*runner)->downgrade(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !st)
    return fail_wrap(st.error(), "cmd Downgrade Invoke Downgrade failed");
  return {};
}

Status CheckDB(const config::Config& cfg, bool force, std::shared_ptr<tools::logging::Logger> log) {
  auto conn = tools::db::postgres::PgConn::open(cfg.database.dsn);
  if (!conn) return fail_wrap(conn.error(), "cmd checkDB Invoke migratorConstructor failed");
  auto runner = runner_for(**conn, config::kBuildVersion, log);
  if (!runner) return fail_wrap(runner.error(), "cmd checkDB Invoke migratorConstructor failed");
  auto answer = (*runner)->check(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!answer) return fail_wrap(answer.error(), "cmd checkDB Invoke CheckFulfillment failed");
  if (*answer == ::migrations::Fulfilment::Fulfilled) return {};
  std::string reason(::migrations::fulfilment_text(*answer));
  if (!force) {
    log->warn("Migrations not fulfilled, use flag --force to start anyway");
    return fail(fmt::format("cmd checkDB Invoke CheckFulfillment failed: {}", reason));
  }
  log->warn(reason);
  log->warn("Force start, you must repair database and restart app in standard mode");
  return {};
}

App::App(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log, tools::platform::TimerService& timers)
    : cfg_(cfg), log_(std::move(log)), timers_(timers) {}

App::~App() {
  if (http_server_ && http_server_->running()) (void)http_server_->shutdown(std::chrono::seconds(10));
  if (amqp_conn_) amqp_conn_->Close();
}

Result<std::unique_ptr<App>> App::Build(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log,
                                        tools::platform::TimerService& timers) {
  std::unique_ptr<App> app(new App(cfg, std::move(log), timers));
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
  manager_ = tools::remote::manager_client::NewManagerHTTPClient(http_client_, gateway_, "manager", cfg_.module.token);
  if (!manager_) return fail("manager_client NewManagerHTTPClient NewManagerHTTPClient failed");
  tools::middleware::AuthMiddlewareSettings as;
  as.logger = log_;
  auth_ = tools::middleware::NewAuthMiddleware(std::make_shared<tools::module::ManagerClientAccess>(manager_), "", as);

  rest_ = tools::service_request::NewRestService(log_);
  metrics_ = std::make_shared<tools::service_request::MetricsService>(log_);

  auto db = ProvideDB(cfg_, log_);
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
      *link, [dial_again, log]() -> Result<std::shared_ptr<tools::rabbitmq::BrokerConnection>> {
        auto c = dial_again();
        if (!c) log->errorf("di provideRabbit NewConnection amqp.Dial failed: {}", c.error().what());
        return c;
      });
  amqp_handler_ = std::make_shared<api::amqp::logs_amqp::Handler>(system_logs_, use_case_, log_);
  amqp_router_ = api::amqp::logs_amqp::ProvideRabbitRouter(amqp_handler_);
  amqp_server_ = api::amqp::logs_amqp::ProvideRabbitServer(amqp_conn_, amqp_router_);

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

Status App::register_service(const Ctx& ctx) {
  tools::backoff::SigmoidBackoff b(15, 0.5, 15);
  b.print = [this](const std::string& line) { log_->debug(line); };
  while (true) {
    auto [ok, id] = gateway_->Hello(ctx, cfg_.discovery.url, tools::remote::gateway_client::RoleModel{});
    if (ok) {
      instance_id_ = id;
      log_->info("service registry success");
      return {};
    }
    if (auto st = b.BackoffRetry(ctx); !st) {
      log_->errorf("cmd registerService BackoffRetry failed: {}", st.error().what());
      return fail_wrap(st.error(), "cmd registerService BackoffRetry failed");
    }
  }
}

Status App::Run() {
  // The shut-down signals are taken by this thread only (every thread started later inherits the mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [service_ctx, cancel] = Ctx().with_stop_token(stop_.get_token()).with_cancel();
  tools::platform::TaskGroup group(service_ctx);

  if (auto st = http_server_->start(group.ctx()); !st) {
    log_->errorf("cmd startHttpServer Start failed: {}", st.error().what());
    return fail_wrap(st.error(), "cmd startHttpServer Start failed");
  }
  log_->infof("HTTP server listening on {}", http_server_->address());
  hooks_.push_back({"HTTPServer", 3, [this](const Ctx&) -> Status {
                      auto st = http_server_->shutdown(std::chrono::seconds(10));
                      if (!st) log_->errorf("startHttpServer Shutdown failed: {}", st.error().what());
                      return st;
                    }});

  group.go([this](const Ctx& ctx) -> Status {
    (void)register_service(ctx);  // a stop during the retries only ends the loop
    return {};
  });
  hooks_.push_back({"ServiceRegistry", 1, [this](const Ctx& ctx) -> Status {
                      if (instance_id_ != 0) gateway_->Goodbye(ctx, cfg_.discovery.url, instance_id_);
                      return {};
                    }});

  // The users mirror: resynchronised here when its stored position cannot be trusted (this waits for the
  // manager's answers), then kept current by the consumer server together with the log queues.
  if (auto st = start_users_mirror(); !st) {
    auto wrapped =
        fail_wrap(st.error(), "cmd startSynchronizerConsumers Invoke startSynchronizerConsumerAppUsers failed");
    log_->errorf("{}", wrapped.error().what());
    cancel();
    (void)group.wait();
    return wrapped;
  }

  group.go([this](const Ctx& ctx) -> Status {
    auto st = amqp_server_->ListenAndServe(ctx);
    if (!st && !ctx.done() && !stopping_.load()) {
      log_->errorf("cmd startRabbitMQServer ListenAndServe failed: {}", st.error().what());
      return st;
    }
    return {};
  });
  hooks_.push_back({"RabbitMQServer", 2, [this](const Ctx& ctx) -> Status {
                      auto st = amqp_server_->Shutdown(ctx);
                      if (!st) log_->errorf("RabbitMQServer Shutdown failed: {}", st.error().what());
                      return st;
                    }});

  // Wait for a signal or a failing task.
  while (!group.ctx().done() && !stop_.stop_requested()) {
    timespec ts{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      log_->infof("Got signal {}, stopping", sig == SIGINT ? "interrupt" : "terminated");
      break;
    }
  }
  stopping_ = true;  // what the servers report from here on is their ordinary end

  std::stable_sort(hooks_.begin(), hooks_.end(),
                   [](const StopHook& a, const StopHook& b) { return a.order < b.order; });
  auto all = Ctx().with_timeout(std::chrono::seconds(30));
  for (const auto& h : hooks_) {
    auto one = all.with_timeout(std::chrono::seconds(10));
    log_->infof("stopping {}", h.name);
    (void)h.stop(one);
    stopped_.push_back(h.name);
  }
  cancel();
  auto st = group.wait();
  if (amqp_conn_) amqp_conn_->Close();
  return st;
}

}  // namespace logkeeper::cmd
