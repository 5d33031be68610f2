// The manager's spec for the service kit: run, migrate, echo and create-user.
#include "manager/backend/cmd/entry.hpp"

#include <signal.h>

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "manager/backend/cmd/app.hpp"
#include "manager/backend/cmd/commands.hpp"
#include "manager/backend/cmd/paths.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/logs/logs.hpp"

namespace manager::cmd {

namespace kit = ::tools::service_kit;
using ::manager::config::Config;
using ::tools::platform::Result;
using ::tools::platform::Status;

::manager::internal::logs::LogSettings log_settings_of(const ::manager::config::Config& cfg) {
  ::manager::internal::logs::LogSettings s;
  s.log_file = cfg.log_file;
  s.system_log_file = cfg.system_log_file;
  s.log_level = static_cast<int>(cfg.log_level);
  s.http_host = cfg.http.host;
  s.http_port = static_cast<int>(cfg.http.port);
  s.version = manager::config::kBuildVersion;
  return s;
}

namespace {

// The application log and the system log, then the working folders (a folder that cannot be made is
// reported by the component that needs it).
std::shared_ptr<::tools::logging::Logger> make_logs(State& state, Config& cfg) {
  state.cfg = &cfg;
  const auto settings = log_settings_of(cfg);
  auto app_log = manager::internal::logs::Initialize(settings);
  if (!app_log.file) std::cerr << "Fail to initialize log, error: " << app_log.file.error().what() << "\n";
  state.app_log = std::move(app_log.logger);
  state.system_logs = std::make_shared<manager::internal::logs::SystemLogs>(settings, state.app_log);
  for (const auto& dir :
       {cfg.plugin_socket_path, join_path(cfg.storage_path, "csv/"), join_path(cfg.storage_path, "xls/"),
        join_path(cfg.storage_path, "public/"), cfg.tmp_storage_path}) {
    (void)tools::fsutil::MkdirAll(dir, 0775);
  }
  return state.app_log;
}

}  // namespace

int entry(int argc, char** argv) {
  State state;
  UserFlags user;

  kit::Spec<Config> spec;
  spec.cli.description = "Manager " + std::string(manager::config::kBuildVersion);
  spec.cli.app_name = "manager";
  spec.cli.default_config_path = manager::config::kDefaultConfigPath;
  spec.cli.config_default = kit::ConfigDefault::Captured;
  spec.cli.parse_errors = kit::ParseErrors::Print;
  spec.cli.no_command_line = "no command given: run, migrate, echo or create-user";
  spec.cli.config_path_of = [](const std::string& path) { return absolute_path(path); };
  spec.cli.extra = [&user](CLI::App& app, kit::Invocation& inv) { add_create_user(app, inv, user); };
  spec.env_prefix = manager::config::kEnvPrefix;
  spec.make_log = [&state](Config& cfg) { return make_logs(state, cfg); };
  spec.echo = [&state](Config&, const kit::Invocation& inv) { return echo(state, inv.format); };
  spec.commands["create-user"] = [&state, &user](Config&, kit::Runtime&, const kit::Invocation&) {
    return create_user(state, user);
  };

  kit::Database<Config> db;
  db.app_name = "app";
  // `migrate`; with the composition root, `run --migrate`, whose failure ends the process with the
  // system log's fatal line.
  db.migrate = [&state](Config&, kit::Runtime&, const kit::Invocation& inv, kit::Service* root) -> Status {
    if (root != nullptr) {
      static_cast<App*>(root)->migrate();
      return {};
    }
    return migrate(state, inv.downgrade);
  };
  db.migrate_failed = [](::tools::logging::Logger&, const ::tools::platform::Error& e) {
    fatal_line(e.what());
    return 1;
  };
  // The manager's own check: its warnings and its refusal are system log lines, a refusal ends the process.
  db.check = [&state](Config&, kit::Runtime&, kit::Service* root) -> Result<::migrations::Fulfilment> {
    static_cast<App*>(root)->check_db(state.force);
    return ::migrations::Fulfilment::Fulfilled;
  };
  spec.database = std::move(db);

  spec.before_run = [&state](Config& cfg, kit::Runtime& rt, const kit::Invocation& inv) -> std::optional<int> {
    if (auto refused = kit::RefuseUnless(rt, ::manager::config::CheckRun(cfg))) return refused;
    state.force = inv.force;
    kit::PrintCpus();
    return std::nullopt;
  };
  spec.build = [&state](Config&, kit::Runtime& rt, const kit::Invocation&) -> Result<std::unique_ptr<kit::Service>> {
    auto app = App::Build(state, rt);
    state.app = app.get();
    return std::unique_ptr<kit::Service>(std::move(app));
  };
  spec.on_signal = [&state](kit::Runtime&, int sig) {
    if (state.app != nullptr) state.app->signal_line(sig);
  };
  // A failing task has its own line and ends the run with 1 (the kit's rule); a failing hook has its own
  // line and the run still ends with 0.
  spec.exit_status = [](kit::Runtime& rt, const kit::StopReport& r) {
    if (!r.started) {
      rt.log->log(::tools::logging::Level::Fatal, r.started.error().what());
      return 1;
    }
    return r.tasks ? 0 : 1;
  };
  const int status = kit::ServiceMain(argc, argv, spec);
  state.app = nullptr;
  return status;
}

}  // namespace manager::cmd
