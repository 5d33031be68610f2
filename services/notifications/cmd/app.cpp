#include "services/notifications/cmd/app.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <cstring>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/service-kit/migration_check.hpp"
#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/module/manager_access.hpp"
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
  return log;
}

namespace {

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

namespace {

// The metadata database, through the connector: failed statements go into the service log.
// The statement deadlines run on timers (the runtime's; nullptr: the pool's own, for the one-off commands).
Result<std::shared_ptr<db_connector::DB>> open_db(const std::string& dsn, std::shared_ptr<tools::logging::Logger> log,
                                                  tools::platform::TimerService* timers = nullptr) {
  auto to_log = [log, timers](db_connector::Config& c) -> Status {
    c.pool.timers = timers;
    c.log.colorful = false;
    c.log_writer = [log](std::string_view entry) { log->error(std::string(entry)); };
    return {};
  };
  return db_connector::OpenDB("postgres", dsn, {to_log});
}

}  // namespace

Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log) {
  auto db = open_db(cfg.database.dsn, log);
  if (!db) return fail_wrap(db.error(), "executeMigrations Invoke failed");
  auto conn = (*db)->pool()->acquire(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!conn) return fail_wrap(conn.error(), "executeMigrations Invoke failed");
  auto runner = internal::migrations::new_runner(**conn, config::kBuildVersion, tools::service_kit::RunnerLog(log));
  if (!runner)
    return fail_wrap(runner.error().wrap("di - provideDBMigrationManager NewMigrationsManager failed"),
                     "executeMigrations Invoke failed");
  if (auto st = (*runner)->migrate(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !st)
    return fail_wrap(st.error(), "executeMigrations Invoke failed");
  return {};
}

Result<::migrations::Fulfilment> CheckDB(const config::Config& cfg, std::shared_ptr<tools::logging::Logger> log) {
  auto db = open_db(cfg.database.dsn, log);
  if (!db) return fail_wrap(db.error(), "cmd - checkDB Invoke failed");
  auto conn = (*db)->pool()->acquire(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!conn) return fail_wrap(conn.error(), "cmd - checkDB Invoke failed");
  auto runner = internal::migrations::new_runner(**conn, config::kBuildVersion, tools::service_kit::RunnerLog(log));
  auto answer = runner ? (*runner)->check(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout))
                       : Result<::migrations::Fulfilment>(std::unexpected(runner.error()));
  if (!answer)
    return fail_wrap(answer.error().wrap("cmd - checkDB CheckFulfillment failed"), "cmd - checkDB Invoke failed");
  return *answer;
}

App::App(const config::Config& cfg, tools::service_kit::Runtime& rt, AppOptions options)
    : cfg_(cfg), rt_(rt), log_(rt.log), opts_(std::move(options)), ws_ctx_(Ctx().with_cancel()) {}

App::~App() {
  if (http_server_ && http_server_->running()) (void)http_server_->shutdown(std::chrono::seconds(10));
  if (use_case_) use_case_->WaitBackground();
  ws_ctx_.second();
  if (ws_) ws_->Disconnect();
  // The broker copy of the log has left the log with the run (the runtime releases it first).
  if (amqp_conn_) amqp_conn_->Close();
}

Result<std::unique_ptr<App>> App::Build(const config::Config& cfg, tools::service_kit::Runtime& rt,
                                        AppOptions options) {
  std::unique_ptr<App> app(new App(cfg, rt, std::move(options)));
  if (auto st = app->build(); !st) return std::unexpected(st.error());
  return app;
}

Status App::build() {
  // The broker first: the log hook copies every line of the service log to logkeeper.
  std::string url = cfg_.rabbit_mq.url();
  auto link = tools::rabbitmq::Dial(url, config::kServiceName);
  if (!link) return fail_wrap(link.error(), "di - connFactory Dial failed");
  amqp_conn_ =
      tools::rabbitmq::Connection::NewConnection(*link, tools::rabbitmq::DialFuncFor(url, config::kServiceName), log_);
  if (opts_.broker_log_hook) {
    auto pub = tools::remote::logger::NewLogsPublisher(amqp_conn_);
    if (!pub) return fail_wrap(pub.error(), "di - provideLogsPublisher failed");
    logs_publisher_ = *pub;
    // Released by the runtime after the run, while the connection is still open: the queued lines go out
    // first (bounded), lines from then on stay in the console and the file.
    rt_.attach_log_copy(std::make_shared<tools::remote::logger::RabbitmqHook>(logs_publisher_, config::kServiceName,
                                                                              "logs RabbitmqHook Fire Publish failed"));
  }

  auto opened = open_db(cfg_.database.dsn, log_, &rt_.timers);
  if (!opened) return fail_wrap(opened.error(), "cmd provideDb ConnectDB failed");
  db_ = (*opened)->pool();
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
  registration_ = std::make_unique<tools::service_kit::Registration>(
      gateway_, cfg_.discovery.url, log_,
      tools::service_kit::RegistrationOptions{.max_backoff_seconds = 60,
                                              .failure_line = "failed to register service in gateway",
                                              .stopped_context = "cmd - registerService BackoffRetry failed",
                                              .retry_lines_to_debug = true,
                                              .configure_backoff = opts_.registration_backoff});
  manager_ = tools::remote::manager_client::NewManagerHTTPClient(http_client_, gateway_, config::kServiceName,
                                                                 cfg_.access.shared_secret_key, {.log = log_});
  auth_cache_ = std::make_unique<tools::module::DefaultCacheBackend>(rt_.timers);
  tools::middleware::AuthMiddlewareSettings as;
  as.cache = auth_cache_.get();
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
  ws.executors = &ws_executors_;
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
  use_case_ = std::make_shared<uc::UseCase>(extractor_, storage, repo::NewRepo(extractor_),
                                            std::make_shared<WsPusher>(ws_), uo);

  amqp_handler_ = std::make_shared<api::amqp::Handler>(use_case_, log_, opts_.intake);
  api::amqp::RouterParams rp;
  rp.exchange = cfg_.rabbit_mq.exchange;
  rp.queue = cfg_.rabbit_mq.queue;
  rp.prefetch = static_cast<int>(cfg_.rabbit_mq.worker_pool_size);
  amqp_server_ = tools::rabbitmq::Server::NewServer(amqp_conn_, api::amqp::NewRouter(amqp_handler_, rp), log_);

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

Status App::Start(tools::service_kit::Run& run) {
  auto& shutdown = run.shutdown();
  shutdown.hook_limit = std::chrono::seconds(10);
  shutdown.total_limit = std::chrono::seconds(30);
  tools::service_kit::LogHookSteps(shutdown, log_, "stopping");
  // What the servers report from here on is their ordinary end.
  run.on_stopping([this] { stopping_ = true; });
  run.after_hooks([this] { use_case_->WaitBackground(); });

  // A server that cannot listen: the exit status's fatal line names the reason.
  if (auto st = http_server_->start(run.ctx()); !st)
    return fail_wrap(st.error(), "cmd - startHTTPServer startHTTPServer failed");
  log_->infof("HTTP server listening on {}", http_server_->address());

  run.go([this](const Ctx& ctx) { return registration_->Run(ctx); });
  run.go([this](const Ctx& ctx) -> Status {
    auto st = amqp_server_->ListenAndServe(ctx);
    if (!st && !ctx.done() && !stopping_.load()) {
      log_->errorf("startMessageBroker failed {}", st.error().what());
      return fail_wrap(st.error(), "cmd - startRabbitMQServer  ListenAndServe failed");
    }
    return {};
  });

  run.on_shutdown(1, "RabbitMQServer", [this](const Ctx& c) -> Status {
    if (auto st = amqp_server_->Shutdown(c); !st) log_->errorf("RabbitMQServer Shutdown failed: {}", st.error().what());
    return {};
  });
  run.on_shutdown(2, "HTTPServer", [this](const Ctx&) -> Status {
    if (auto st = http_server_->shutdown(std::chrono::seconds(10)); !st) {
      log_->errorf("HttpServer Stop failed: {}", st.error().what());
    }
    return {};
  });
  // Together: deregistration and the WebSocket disconnect.
  run.on_shutdown(3, "ServiceRegistry and WSClient", [this](const Ctx& c) -> Status {
    goodbye_ = std::jthread([this, c] { (void)registration_->Goodbye(c); });
    ws_ctx_.second();
    ws_->Disconnect();
    goodbye_.join();
    return {};
  });
  return {};
}

Status App::Run(bool force) {
  // The schema check only warns; an error of the check itself ends the run before anything starts.
  auto answer = CheckDB(cfg_, log_);
  if (!answer) {
    log_->error(answer.error().what());
    return {};
  }
  (void)tools::service_kit::JudgeFulfilment(*answer, force, *log_, "app");
  tools::service_kit::ServeOptions o;
  o.watch_signals = false;
  o.stop = stop_.get_token();
  auto r = tools::service_kit::Serve(
      rt_, [this](tools::service_kit::Run& run) { return Start(run); }, o);
  if (!r.started) return r.started;
  return r.tasks;
}

}  // namespace services::notifications::cmd
