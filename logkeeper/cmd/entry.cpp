// The executable's entry: logkeeper's spec for the service kit (run, migrate, echo).
#include "logkeeper/cmd/app.hpp"

namespace logkeeper::cmd {

namespace kit = tools::service_kit;

int entry(int argc, char** argv) {
  kit::Spec<config::Config> spec;
  spec.cli.description = "Logkeeper " + std::string(config::kBuildVersion);
  spec.cli.app_name = "logkeeper";
  spec.cli.default_config_path = config::kDefaultConfigPath;
  spec.cli.config_default = kit::ConfigDefault::Captured;
  spec.env_prefix = config::kEnvPrefix;
  spec.echo_before_log = true;
  spec.make_log = [](config::Config& cfg) { return SetupServiceLog(cfg); };

  spec.database = kit::MigratedDatabase<config::Config>(ExecuteMigrations, Downgrade, CheckDB,
                                                        "cmd checkDB Invoke CheckFulfillment failed");

  spec.before_run = kit::CheckThenPrintCpus<config::Config, &config::CheckRun>;
  spec.build = kit::BuildRoot<App, config::Config>;
  spec.on_signal = kit::LogStopSignal;
  // A failing hook is logged by the hook; the run's status is that of its start and its tasks.
  spec.exit_status = kit::StartAndTasksExitStatus;
  return kit::ServiceMain(argc, argv, spec);
}

}  // namespace logkeeper::cmd
