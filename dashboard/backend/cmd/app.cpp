#include "dashboard/backend/cmd/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/logging/rotating_file.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/redact/redact.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "dashboard/backend/cmd/modules/components/components.hpp"
#include "dashboard/backend/cmd/modules/components/system_components.hpp"
#include "dashboard/backend/cmd/modules/exports/exports.hpp"
#include "dashboard/backend/cmd/modules/entity_dependencies/entity_dependencies.hpp"
#include "dashboard/backend/cmd/modules/media/media.hpp"
#include "dashboard/backend/cmd/modules/mirrors/mirrors.hpp"
#include "dashboard/backend/cmd/modules/projects/projects.hpp"
#include "dashboard/backend/cmd/modules/svg-themes/svg_themes.hpp"
#include "dashboard/backend/cmd/modules/widgets/widgets.hpp"
#include "dashboard/backend/internal/use-cases/settings-item-use-case/settings_item_use_case.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::cmd {

namespace fs = std::filesystem;
namespace logging = tools::logging;
using tools::platform::Ctx;
using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

logging::RotatingFileOptions rotating(const std::string& file) {
  logging::RotatingFileOptions o;
  o.filename = file;
  o.max_size_bytes = 500ull * 1024 * 1024;
  o.max_backups = 3;
  o.max_age_days = 28;
  o.compress = true;
  return o;
}

// A hook writing every level into a rotating file; nullptr when its folder cannot be made.
std::shared_ptr<logging::Hook> file_hook(const std::string& file) {
  if (file.empty()) return nullptr;
  fs::path parent = fs::path(file).parent_path();
  if (!parent.empty()) {
    if (int e = tools::fsutil::MkdirAll(parent.string(), 0775); e != 0) {
      fmt::print(stderr, "logs Initialize MkdirAll failed: {}\n", std::strerror(e));
      return nullptr;
    }
  }
  return std::make_shared<logging::WriterHook>(std::make_shared<logging::RotatingFile>(rotating(file)),
                                               logging::all_levels());
}

}  // namespace

std::shared_ptr<logging::Logger> SetupServiceLog(const config::Config& cfg) {
  auto log = logging::new_logger();
  auto fmt = std::make_shared<logging::TextFormatter>();
  fmt->timestamp_format = "%Y-%m-%d %H:%M:%S";
  log->set_formatter(fmt);
  log->set_level(static_cast<logging::Level>(std::min<std::uint64_t>(cfg.log.lvl, 6)));
  if (auto hook = file_hook(cfg.log.path)) log->add_hook(hook);
  return log;
}

// ---- migrations

namespace {

// The runner of a command over its own connection; fn runs with it.
Status with_runner(const config::Config& cfg, std::string_view version, std::shared_ptr<logging::Logger> log,
                   const char* context, const std::function<Status(::migrations::Runner&, tools::db::Conn&)>& fn,
                   const internal::migrations::Deps& deps = {}) {
  auto db = db_connector::OpenDB(cfg.database.type, cfg.database.dsn, {[log](db_connector::Config& c) -> Status {
                                   c.log_writer = [log](std::string_view entry) { log->error(std::string(entry)); };
                                   return {};
                                 }});
  if (!db) return fail_wrap(db.error(), fmt::format("cmd {} migratorConstructor failed", context));
  auto conn = (*db)->pool()->acquire(Ctx().with_timeout(::migrations::kRunTimeout));
  if (!conn) return fail_wrap(conn.error(), fmt::format("cmd {} migratorConstructor failed", context));
  auto runner = internal::migrations::new_runner(**conn, version, tools::service_kit::RunnerLog(log), deps);
  if (!runner) return fail_wrap(runner.error(), fmt::format("cmd {} migratorConstructor failed", context));
  return fn(**runner, **conn);
}

}  // namespace

Status ExecuteMigrations(const config::Config& cfg, std::shared_ptr<logging::Logger> log) {
  auto system = modules::SystemComponents::New(cfg, log);
  if (!system) return fail_wrap(system.error(), "cmd executeMigrations migratorConstructor failed");
  auto deps = (*system)->migration_deps();
  deps.drop_filter_sync = [&cfg](const Ctx& ctx) { return modules::DropFilterSyncStatus(cfg, ctx); };
  return with_runner(
      cfg, config::kBuildVersion, log, "executeMigrations",
      [&deps](::migrations::Runner& r, tools::db::Conn& conn) {
        // Waits for the storage clean-up of the component migrations that committed.
        auto st = internal::migrations::migrate(Ctx().with_timeout(::migrations::kRunTimeout), r, conn, deps);
        return st ? st : fail_wrap(st.error(), "cmd executeMigrations Migrate failed");
      },
      deps);
}

Status Downgrade(const config::Config& cfg, const std::string& version, std::shared_ptr<logging::Logger> log) {
  return with_runner(cfg, version, log, "Downgrade", [](::migrations::Runner& r, tools::db::Conn&) {
    auto st = r.downgrade(Ctx().with_timeout(::migrations::kRunTimeout));
    return st ? st : fail_wrap(st.error(), "cmd Downgrade failed");
  });
}

Result<::migrations::Fulfilment> CheckDB(const config::Config& cfg, std::shared_ptr<logging::Logger> log) {
  ::migrations::Fulfilment answer{};
  auto st =
      with_runner(cfg, config::kBuildVersion, log, "checkDB", [&](::migrations::Runner& r, tools::db::Conn&) -> Status {
        auto a = r.check(Ctx().with_timeout(::migrations::kRunTimeout));
        if (!a) return fail_wrap(a.error(), "cmd checkDB IsFulfilled failed");
        answer = *a;
        return {};
      });
  if (!st) return std::unexpected(st.error());
  return answer;
}

// ---- instance loggers

class InstanceLoggers::SystemLine final : public logging::LineLogger {
 public:
  explicit SystemLine(const InstanceLoggers& owner) : owner_(owner) {}
  void InfoStr(const Ctx& ctx, const std::string& text) override { current()->InfoStr(ctx, text); }
  void ErrorStr(const Ctx& ctx, const std::string& text) override { current()->ErrorStr(ctx, text); }

 private:
  std::shared_ptr<logging::system_logger::SystemLogger> current() const {
    std::lock_guard l(owner_.m_);
    return owner_.system_;
  }
  const InstanceLoggers& owner_;
};

InstanceLoggers::InstanceLoggers(std::vector<std::shared_ptr<logging::Hook>> system_hooks,
                                 std::vector<std::shared_ptr<logging::Hook>> audit_hooks, std::string remote)
    : system_hooks_(std::move(system_hooks)), audit_hooks_(std::move(audit_hooks)), remote_(std::move(remote)) {
  build(0);
  line_ = std::make_shared<SystemLine>(*this);
}

void InstanceLoggers::build(std::uint64_t id) {
  auto system = logging::system_logger::NewSystemLogger(config::kServiceName, id, config::kBuildVersion, system_hooks_,
                                                        logging::system_logger::Form::JSON);
  auto audit = logging::user_logger::NewUserLogger(config::kServiceName, id, config::kBuildVersion, audit_hooks_);
  std::lock_guard l(m_);
  system_ = std::move(system);
  if (audit) audit_ = audit->WithFields({{"remote", remote_}});
}

void InstanceLoggers::set_instance(std::uint64_t id) { build(id); }

std::shared_ptr<logging::LineLogger> InstanceLoggers::system() const { return line_; }

logging::user_logger::UserLogger InstanceLoggers::audit() const {
  std::lock_guard l(m_);
  return *audit_;
}

// ---- the root

App::App(const config::Config& cfg, tools::service_kit::Runtime& rt) : cfg_(cfg), rt_(rt), log_(rt.log) {}

App::~App() {
  if (http_server_ && http_server_->running()) (void)http_server_->shutdown(std::chrono::seconds(10));
  // The server and router hold the modules' handlers; the modules go last built first.
  http_server_.reset();
  router_.reset();
  while (!modules_.empty()) modules_.pop_back();
  if (core_ && core_->amqp) core_->amqp->Close();
}

Result<std::unique_ptr<App>> App::Build(const config::Config& cfg, tools::service_kit::Runtime& rt) {
  std::unique_ptr<App> app(new App(cfg, rt));
  if (auto st = app->build(); !st) return std::unexpected(st.error());
  return app;
}

Status App::build() {
  core_ = std::make_unique<modules::Core>(modules::Core{.cfg = cfg_, .rt = rt_, .log = log_});
  auto& core = *core_;
  core.audit = [this] { return loggers_->audit(); };
  // The broker first: every line of the application log is also copied to the logs exchange, and the
  // audit records go there only.
  std::string url = cfg_.rabbit_mq.url();
  auto link = tools::rabbitmq::Dial(url, config::kServiceName);
  if (!link) return fail_wrap(link.error(), "di provideRabbit amqp.Dial failed");
  core.amqp =
      tools::rabbitmq::Connection::NewConnection(*link, tools::rabbitmq::DialFuncFor(url, config::kServiceName), log_);
  auto pub = tools::remote::logger::NewLogsPublisher(core.amqp);
  if (!pub) return fail_wrap(pub.error(), "di provideLogsPublisher failed");
  logs_publisher_ = *pub;
  rt_.attach_log_copy(std::make_shared<tools::remote::logger::RabbitmqHook>(logs_publisher_, config::kConsumerName,
                                                                            "logs RabbitmqHook Fire Publish failed"));

  std::vector<std::shared_ptr<logging::Hook>> system_hooks;
  if (auto hook = file_hook(cfg_.log.system_log_file)) system_hooks.push_back(hook);
  auto audit_hook = std::make_shared<tools::remote::logger::RabbitmqUserHook>(logs_publisher_, config::kServiceName);
  loggers_ = std::make_unique<InstanceLoggers>(system_hooks, std::vector<std::shared_ptr<logging::Hook>>{audit_hook},
                                               fmt::format("{}:{}", cfg_.http.host, cfg_.http.port));
  core.system_log = loggers_->system();

  auto to_log = [log = log_, timers = &rt_.timers](db_connector::Config& c) -> Status {
    c.log_writer = [log](std::string_view entry) { log->error(std::string(entry)); };
    c.pool.timers = timers;
    return {};
  };
  auto db = db_connector::OpenDB(cfg_.database.type, cfg_.database.dsn, {to_log});
  if (!db) return fail_wrap(db.error(), "di provideDb ConnectDB failed");
  core.db = *db;
  core.extractor = db_connector::tx::NewDBExtractor(core.db);
  core.injector = db_connector::tx::NewDBInjector(core.db);
  core.users = internal::repository::users_repo::NewUsersRepo(core.extractor);
  core.repos = internal::repository::db::NewRepositories(core.extractor, log_);
  // Leftovers of an earlier run go first: the folder is served under /svg/static.
  auto tmp = internal::repository::NewFileSystemRepo(
      cfg_.path.tmp_storage, rt_.timers, log_,
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!tmp) return std::unexpected(tmp.error());
  core.tmp_files = *tmp;
  core.renderer = internal::repository::NewRendererRepository(
      rt_.timers, std::chrono::seconds(300),
      {.max_entries = static_cast<std::size_t>(cfg_.renderer.max_payloads),
       .max_bytes = static_cast<std::size_t>(cfg_.renderer.max_payload_bytes)});
  core.role_model = internal::services::role_model_service::NewRoleModelService();

  namespace gw = tools::remote::gateway_client;
  core.http_client = tools::remote::NewHTTPClientService();
  gw::Config gcfg;
  gcfg.FrontURL = cfg_.service.front_url;
  gcfg.BackURL = cfg_.service.back_url;
  gcfg.Name = config::kServiceName;
  gcfg.DisplayName = "Dashboard";
  gcfg.ModuleKey = 1;
  gcfg.DiscoveryAddress = cfg_.discovery.url;
  gcfg.Version = config::kBuildVersion;
  gcfg.ModuleToken = cfg_.http.shared_secret_key;
  core.gateway = gw::NewClient(core.http_client, gcfg, log_);
  registration_ = std::make_unique<tools::service_kit::Registration>(
      core.gateway, cfg_.discovery.url, log_,
      tools::service_kit::RegistrationOptions{.max_backoff_seconds = 60,
                                              .stopped_context = "cmd registerService BackoffRetry failed",
                                              .role_model = [rm = core.role_model] { return rm->GetRoleModel(); },
                                              .on_registered = [this](std::uint64_t id) { loggers_->set_instance(id); },
                                              .goodbye_without_id = true});
  core.manager = tools::remote::manager_client::NewManagerHTTPClient(
      core.http_client, core.gateway, config::kServiceName, cfg_.http.shared_secret_key, {.log = log_});
  if (!core.manager) return fail("manager_client NewManagerHTTPClient NewManagerHTTPClient failed");
  auth_cache_ = std::make_unique<tools::module::DefaultCacheBackend>(rt_.timers);
  tools::middleware::AuthMiddlewareSettings as;
  as.cache = auth_cache_.get();
  as.logger = log_;
  as.user_ttl = config::kUserTokenTtl;
  core.auth = tools::middleware::NewAuthMiddleware(std::make_shared<tools::module::ManagerClientAccess>(core.manager),
                                                   cfg_.http.shared_secret_key, as);

  // Answers relayed from the manager keep its status and body; any other error is 500 with httpCode 0.
  core.rest =
      tools::rest_service::NewRestService({.log_unhandled =
                                               [log = log_](const tools::platform::Error& e) {
                                                 log->errorf("rest_service service ResponseError: {}", e.what());
                                               },
                                           .relay_remote_errors = true,
                                           .unhandled_http_code = 0,
                                           .unhandled_title = ""});
  stats_ = tools::metrics_service::NewService([log = log_](const std::string& line) { log->error(line); });
  health_ = std::make_unique<tools::service_endpoints::health_check::Handler>(config::kBuildVersion);
  metrics_ = tools::service_endpoints::metrics::NewHandler(stats_.get(), core.rest);

  api::http::RouterDependencies rd;
  rd.auth = core.auth;
  rd.user_logger = std::make_shared<api::http::middleware::UserLogger>(
      [users = core.users](const tools::user_context::UserContext& uc, std::uint64_t id) {
        return users->GetUsername(uc, id);
      },
      [this] { return loggers_->audit(); }, log_);
  rd.rest = core.rest;
  rd.tracer = rt_.tracer;
  rd.log = log_;
  rd.system_log = loggers_->system();
  rd.log_with_response = cfg_.log.with_response;
  rd.secrets = {cfg_.http.shared_secret_key};
  rd.tmp_storage = cfg_.path.tmp_storage;
  rd.health_check = [h = health_.get()](tools::http::Context& c) { h->Get(c); };
  rd.metrics = [m = metrics_.get()](tools::http::Context& c) { m->Metrics(c); };
  core.amqp_router = std::make_shared<tools::rabbitmq::Router>();
  // One line per feature module, handed what it builds on.
  add(std::make_unique<modules::Exports>(core));
  auto media = modules::Media::New(core);
  if (!media) return fail(media.error());
  add(std::move(*media));
  add(std::make_unique<modules::SvgThemes>(core));
  auto& widgets = add(std::make_unique<modules::Widgets>(core));
  auto& projects = add(std::make_unique<modules::Projects>(core, widgets));
  add(std::make_unique<modules::EntityDependencies>(core));
  // A deleted column is taken out of the widgets first, then out of the layers' items.
  add(std::make_unique<modules::Mirrors>(core, widgets.use_case()->SynchronizerDeleteColumns(),
                                         projects.settings_items()->SynchronizerDeleteColumns()));
  add(std::make_unique<modules::Components>(core));

  api::http::Handlers handlers;
  for (auto& m : modules_) m->handlers(handlers);
  router_ = api::http::NewRouter(std::move(rd), std::move(handlers));

  tools::http::ServerSettings s;
  s.host = cfg_.http.host;
  int port = 0;
  auto [end, ec] = std::from_chars(cfg_.http.port.data(), cfg_.http.port.data() + cfg_.http.port.size(), port);
  if (ec != std::errc() || end != cfg_.http.port.data() + cfg_.http.port.size() || port < 0 || port > 65535) {
    return fail(fmt::format("cmd NewHTTPServer: http.port {} is not a port", cfg_.http.port));
  }
  s.port = static_cast<std::uint16_t>(port);
  s.read_timeout = std::chrono::seconds(30);
  s.write_timeout = std::chrono::seconds(30);
  s.max_header_bytes = std::size_t(1) << 20;
  s.body_memory_bytes = std::size_t(1) << 30;
  s.error_log = [log = log_](std::string_view t) { log->error(std::string(t)); };
  http_server_ = std::make_unique<tools::http::Server>(router_->engine(), s);

  amqp_server_ = tools::rabbitmq::Server::NewServer(core.amqp, core.amqp_router, log_);
  return {};
}

Status App::Start(tools::service_kit::Run& run) {
  auto& shutdown = run.shutdown();
  shutdown.hook_limit = std::chrono::seconds(10);
  shutdown.total_limit = std::chrono::seconds(30);
  tools::service_kit::LogHookSteps(shutdown, log_, "stopping");
  run.on_stopping([this] { stopping_ = true; });

  // The modules' tasks and hooks; what must be done before the first request is done here. They come before
  // the consumer server listens: the mirrors bind their queues to its router in their start.
  for (auto& m : modules_) {
    if (auto st = m->start(run); !st) return st;
  }

  run.go([this](const Ctx& ctx) -> Status {
    auto st = amqp_server_->ListenAndServe(ctx);
    if (!st && !ctx.done() && !stopping_.load()) {
      log_->errorf("cmd startRabbitMQServer ListenAndServe failed: {}", st.error().what());
      return st;
    }
    return {};
  });
  run.on_shutdown(1, "RabbitMQServer", [this](const Ctx& ctx) -> Status {
    auto st = amqp_server_->Shutdown(ctx);
    if (!st) log_->errorf("RabbitMQServer Shutdown failed: {}", st.error().what());
    return st;
  });

  log_->infof("Starting HTTP server on {}:{}", cfg_.http.host, cfg_.http.port);
  // A server that cannot listen: the exit status's fatal line names the reason.
  if (auto st = http_server_->start(run.ctx()); !st) return fail_wrap(st.error(), "cmd startHttpServer Start failed");
  run.on_shutdown(2, "HTTPServer", [this](const Ctx&) -> Status {
    log_->info("Stopping HTTP server");
    auto st = http_server_->shutdown(std::chrono::seconds(10));
    if (!st) log_->errorf("startHttpServer Shutdown failed: {}", st.error().what());
    return st;
  });

  run.go([this](const Ctx& ctx) { return registration_->Run(ctx); });
  run.on_shutdown(3, "ServiceRegistry", [this](const Ctx& ctx) { return registration_->Goodbye(ctx); });
  return {};
}

}  // namespace dashboard::cmd
