// The executable's entry: the notification service's spec for the service kit (run, migrate, echo).
#include "services/notifications/cmd/app.hpp"

namespace services::notifications::cmd {

namespace kit = tools::service_kit;

int entry(int argc, char** argv) {
  kit::Spec<config::Config> spec;
  spec.cli.description = "Notifications " + std::string(config::kBuildVersion);
  spec.cli.app_name = "notifications";
  spec.cli.default_config_path = config::kDefaultConfigPath;
  spec.cli.migrate_options = kit::MigrateOptions::None;
  spec.cli.parse_errors = kit::ParseErrors::CliExit;
  spec.env_prefix = config::kEnvPrefix;
  spec.echo_before_log = true;
  spec.make_log = [](config::Config& cfg) { return SetupServiceLog(cfg); };

  kit::Database<config::Config> db;
  db.migrate = [](config::Config& cfg, kit::Runtime& rt, const kit::Invocation&, kit::Service*) {
    return ExecuteMigrations(cfg, rt.log);
  };
  db.check = [](config::Config& cfg, kit::Runtime& rt, kit::Service*) { return CheckDB(cfg, rt.log); };
  // The schema check only warns; an error of the check itself ends the run before anything starts.
  db.policy = kit::CheckPolicy::WarnOnly;
  db.check_failed = [](tools::logging::Logger& log, const tools::platform::Error& e) {
    log.error(e.what());
    return 0;
  };
  spec.database = std::move(db);

  spec.before_run = kit::CheckThenPrintCpus<config::Config, &config::CheckRun>;
  spec.build = kit::BuildRoot<App, config::Config>;
  // A failing hook is logged by the hook; the run's status is that of its start and its tasks.
  spec.exit_status = kit::StartAndTasksExitStatus;
  return kit::ServiceMain(argc, argv, spec);
}

}  // namespace services::notifications::cmd
