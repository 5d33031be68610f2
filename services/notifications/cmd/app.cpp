#include "services/notifications/cmd/app.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <cstring>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/platform/task_group.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "services/notifications/internal/migrations/migrations.hpp"

namespace services::notifications::cmd {

namespace fs = std::filesystem;
using tools::platform::Ctx;
using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;
namespace repo = internal::notifications_repository;
namespace uc = internal::notifications_use_case;

std::shared_ptr<tools::logging::Logger> SetupServiceLog(const config::Config& cfg) {
  auto log = tools::logging::new_logger();
  auto f = std::make_shared<tools::logging::TextFormatter>();
  f->timestamp_format = "%Y-%m-%d %H:%M:%S";
  log->set_formatter(f);
  log->set_level(static_cast<tools::logging::Level>(std::min<std::uint32_t>(cfg.log.lvl, 6)));
  fs::path file = cfg.log.path;
  int mk = file.has_parent_path() ? tools::fsutil::MkdirAll(file.parent_path().string(), 0777) : 0;
  if (mk != 0) {
    fmt::print(stderr, "logs Initialize MkdirAll failed: {}\n", std::strerror(mk));
  } else if (auto w = tools::logging::FileWriter::open(file.string()); !w) {
    fmt::print(stderr, "logs Initialize OpenFile failed: {}\n", w.error().what());
  } else {
    log->add_hook(std::make_shared<tools::logging::WriterHook>(*w, tools::logging::all_levels()));
  }
  tools::logging::set_standard(log);
  return log;
}

namespace {

::migrations::LogFn runner_log(std::shared_ptr<tools::logging::Logger> log) {
  return [log](const std::string& line) {
    std::string t = line;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    log->info(t);
  };
}

// The WebSocket client as the use case's pusher.
class WsPusher final : public uc::Pusher {
 public:
  explicit WsPusher(std::shared_ptr<tools::websocket::client::Client> c) : c_(std::move(c)) {}
  Status SendToClientsByIDs(const std::string& event, const std::vector<std::uint64_t>& ids,
                            const nlohmann::ordered_json& payload) override {
    return c_->SendToClientsByIDs(event, ids, tools::websocket::Payload::Raw(payload.dump()));
  }

 private:
  std::shared_ptr<tools::websocket::client::Client> c_;
};

}  // namespace

Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log) {
  auto conn = tools::db::postgres::PgConn::open(cfg.database.dsn);
  if (!conn) return fail_wrap(conn.error(), "executeMigrations Invoke failed");
  auto runner = internal::migrations::new_runner(**conn, config::kBuildVersion, runner_log(log));
  if (!runner)
    return fail_wrap(runner.error().wrap("di - provideDBMigrationManager NewMigrationsManager failed"),
                     "executeMigrations Invoke failed");
  if (auto st = (*runner)->migrate(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !st)
    return fail_wrap(st.error(), "executeMigrations Invoke failed");
  return {};
}

App::App(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log, tools::platform::TimerService& timers,
         AppOptions options)
    : cfg_(cfg), log_(std::move(log)), timers_(timers), opts_(std::move(options)), ws_ctx_(Ctx().with_cancel()) {}

App::~App() {
  if (http_server_ && http_server_->running()) (void)http_server_->shutdown(std::chrono::seconds(10));
  if (use_case_) use_case_->WaitBackground();
  ws_ctx_.second();
  if (ws_) ws_->Disconnect();
  broker_hook_.release();  // flushes what is queued (bounded)
  if (amqp_conn_) amqp_conn_->Close();
}

Result<std::unique_ptr<App>> App::Build(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log,
                                        tools::platform::TimerService& timers, AppOptions options) {
  std::unique_ptr<App> app(new App(cfg, std::move(log), timers, std::move(options)));
  if (auto st = app->build(); !st) return std::unexpected(st.error());
  return app;
}

Status App::build() {
  // The broker first: the log hook copies every line of the service log to logkeeper.
  std::string url = cfg_.rabbit_mq.url();
  auto link = tools::rabbitmq::Dial(url, config::kServiceName);
  if (!link) return fail_wrap(link.error(), "di - connFactory Dial failed");
  amqp_conn_ =
      tools::rabbitmq::Connection::NewConnection(*link, tools::rabbitmq::DialFuncFor(url, config::kServiceName));
  if (opts_.broker_log_hook) {
    auto pub = tools::remote::logger::NewLogsPublisher(amqp_conn_);
    if (!pub) return fail_wrap(pub.error(), "di - provideLogsPublisher failed");
    logs_publisher_ = *pub;
    broker_hook_ = tools::logging::AttachedHook<>(
        log_, std::make_shared<tools::remote::logger::RabbitmqHook>(logs_publisher_, config::kServiceName,
                                                                    "logs RabbitmqHook Fire Publish failed"));
  }

  std::string dsn = cfg_.database.dsn;
  if (auto first = tools::db::postgres::PgConn::open(dsn); !first) {
    return fail_wrap(first.error(), "cmd provideDb ConnectDB failed");
  }
  db_ = tools::db::Pool::create(tools::db::Dialect::Postgres, [dsn]() -> Result<std::unique_ptr<tools::db::Conn>> {
    auto c = tools::db::postgres::PgConn::open(dsn);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<tools::db::Conn>(std::move(*c));
  });
  extractor_ = std::make_shared<tools::service_request::Extractor>(db_);

  namespace gw = tools::remote::gateway_client;
  http_client_ = tools::remote::NewHTTPClientService();
  gw::Config gcfg;
  gcfg.BackURL = cfg_.module.back_url;
  gcfg.Name = config::kServiceName;
  gcfg.ModuleKey = 6;
  gcfg.DiscoveryAddress = cfg_.discovery.url;
  gcfg.Version = config::kBuildVersion;
  gcfg.ModuleToken = cfg_.access.shared_secret_key;
  gateway_ = gw::NewClient(http_client_, gcfg, log_);
  manager_ = tools::remote::manager_client::NewManagerHTTPClient(http_client_, gateway_, config::kServiceName,
                                                                 cfg_.access.shared_secret_key);
  tools::middleware::AuthMiddlewareSettings as;
  as.logger = log_;
  auth_ = tools::middleware::NewAuthMiddleware(std::make_shared<tools::module::ManagerClientAccess>(manager_), "", as);
  rest_ = tools::service_request::NewRestService(log_);
  metrics_ = std::make_shared<tools::service_request::MetricsService>(log_);

  internal::cloud_storage::Options so;
  so.module_secret = cfg_.access.shared_secret_key;
  so.connect_timeout = std::chrono::seconds(cfg_.storage.connect_timeout);
  so.request_timeout = std::chrono::seconds(cfg_.storage.request_timeout);
  so.lookup_pause = opts_.storage_lookup_pause;
  so.log = log_;
  auto storage = internal::cloud_storage::NewStorageClient(gateway_, so);

  // The manager's service WebSocket, through the gateway, with the module headers on every dial.
  tools::websocket::client::ClientSettings ws;
  ws.logger = log_;
  ws.configure_backoff = opts_.ws_backoff;
  tools::http::message::Headers headers;
  headers.set("Module-Name", config::kServiceName);
  headers.set("Module-Token", cfg_.access.shared_secret_key);
  ws_ = tools::websocket::client::Client::NewClient(ws_ctx_.first, config::WebSocketAddress(cfg_.discovery.url),
                                                    headers, ws);
  if (!ws_) return fail("notifications_use_case NewUseCase websocket client is nil!");

  uc::Options uo;
  uo.cleanup_deadline = std::chrono::seconds(cfg_.storage.cleanup_deadline);
  uo.log = log_;
  use_case_ = std::make_shared<uc::UseCase>(std::make_shared<repo::Injector>(extractor_), storage,
                                            repo::NewRepo(extractor_), std::make_shared<WsPusher>(ws_), uo);

  amqp_handler_ = std::make_shared<api::amqp::Handler>(use_case_, log_, opts_.intake);
  api::amqp::RouterParams rp;
  rp.exchange = cfg_.rabbit_mq.exchange;
  rp.queue = cfg_.rabbit_mq.queue;
  rp.prefetch = static_cast<int>(cfg_.rabbit_mq.worker_pool_size);
  amqp_server_ = tools::rabbitmq::Server::NewServer(amqp_conn_, api::amqp::NewRouter(amqp_handler_, rp));

  http_handler_ = std::make_shared<api::http::Handler>(rest_, use_case_);
  api::http::RouterDeps rd;
  rd.health_check = tools::service_request::HealthCheckHandler(config::kBuildVersion);
  rd.metrics = tools::service_request::MetricsHandler(metrics_, rest_);
  rd.notifications = http_handler_;
  rd.auth = auth_;
  rd.log = log_;
  engine_ = api::http::NewRouter(rd);
  tools::http::ServerSettings hs;
  hs.host = cfg_.http.host;
  hs.port = static_cast<std::uint16_t>(cfg_.http.port);
  hs.read_timeout = std::chrono::seconds(60);
  hs.write_timeout = std::chrono::seconds(60);
  hs.max_header_bytes = 1048576;
  auto log = log_;
  hs.error_log = [log](std::string_view t) { log->error(std::string(t)); };
  http_server_ = std::make_unique<tools::http::Server>(*engine_, hs);
  return {};
}

void App::RequestStop() { stop_.request_stop(); }

Status App::Run(bool force) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The schema check only warns; an error of the check itself ends the run before anything starts.
  {
    auto conn = tools::db::postgres::PgConn::open(cfg_.database.dsn);
    if (!conn) {
      log_->errorf("cmd - checkDB Invoke failed: {}", conn.error().what());
      return {};
    }
    auto runner = internal::migrations::new_runner(**conn, config::kBuildVersion, runner_log(log_));
    auto answer = runner ? (*runner)->check(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout))
                         : Result<::migrations::Fulfilment>(std::unexpected(runner.error()));
    if (!answer) {
      log_->errorf("cmd - checkDB Invoke failed: cmd - checkDB CheckFulfillment failed: {}", answer.error().what());
      return {};
    }
    if (*answer != ::migrations::Fulfilment::Fulfilled) {
      if (!force) {
        log_->warn("Migrations not fulfilled, use flag --force to start anyway");
      } else {
        log_->warn(std::string(::migrations::fulfilment_text(*answer)));
        log_->warn("Force start, you must repair database and restart app in standard mode");
      }
    }
  }

  auto [service_ctx, cancel] = Ctx().with_stop_token(stop_.get_token()).with_cancel();
  tools::platform::TaskGroup group(service_ctx);

  if (auto st = http_server_->start(group.ctx()); !st) {
    log_->errorf("startHTTPServer failed {}", st.error().what());
    return fail_wrap(st.error(), "cmd - startHTTPServer startHTTPServer failed");
  }
  log_->infof("HTTP server listening on {}", http_server_->address());

  group.go([this](const Ctx& ctx) -> Status {
    tools::backoff::SigmoidBackoff b(60, 0.5, 15);
    b.print = [this](const std::string& line) { log_->debug(line); };
    if (opts_.registration_backoff) opts_.registration_backoff(b);
    while (true) {
      auto [ok, id] = gateway_->Hello(ctx, cfg_.discovery.url, tools::remote::gateway_client::RoleModel{});
      if (ok) {
        instance_id_ = id;
        log_->info("service registry success");
        return {};
      }
      log_->error("failed to register service in gateway");
      if (auto st = b.BackoffRetry(ctx); !st) {
        log_->errorf("cmd - registerService BackoffRetry failed: {}", st.error().what());
        return {};  // a stop during the retries: nothing to deregister
      }
    }
  });

  group.go([this](const Ctx& ctx) -> Status {
    auto st = amqp_server_->ListenAndServe(ctx);
    if (!st && !ctx.done() && !stopping_.load()) {
      log_->errorf("startMessageBroker failed {}", st.error().what());
      return fail_wrap(st.error(), "cmd - startRabbitMQServer  ListenAndServe failed");
    }
    return {};
  });

  while (!group.ctx().done() && !stop_.stop_requested()) {
    timespec ts{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  stopping_ = true;  // what the servers report from here on is their ordinary end

  auto all = Ctx().with_timeout(std::chrono::seconds(30));
  auto step = [&](const std::string& name, const std::function<void(const Ctx&)>& fn) {
    log_->infof("stopping {}", name);
    fn(all.with_timeout(std::chrono::seconds(10)));
    stopped_.push_back(name);
  };
  step("RabbitMQServer", [this](const Ctx& c) {
    if (auto st = amqp_server_->Shutdown(c); !st) log_->errorf("RabbitMQServer Shutdown failed: {}", st.error().what());
  });
  step("HTTPServer", [this](const Ctx&) {
    if (auto st = http_server_->shutdown(std::chrono::seconds(10)); !st) {
      log_->errorf("HttpServer Stop failed: {}", st.error().what());
    }
  });
  // Order 3, together: deregistration and the WebSocket disconnect.
  {
    log_->info("stopping ServiceRegistry and WSClient");
    auto c = all.with_timeout(std::chrono::seconds(10));
    std::thread goodbye([&] {
      if (instance_id_ != 0) gateway_->Goodbye(c, cfg_.discovery.url, instance_id_);
    });
    ws_ctx_.second();
    ws_->Disconnect();
    goodbye.join();
    stopped_.push_back("ServiceRegistry");
    stopped_.push_back("WSClient");
  }
  use_case_->WaitBackground();
  cancel();
  auto st = group.wait();
  // Lines written from here on stay in the console and the file; the queued ones go out first, while the
  // connection is still open.
  broker_hook_.release();  // flushes what is queued (bounded)
  return st;
}

}  // namespace services::notifications::cmd
