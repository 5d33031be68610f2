// The executable's entry: the dashboard's spec for the service kit (run, migrate, echo).
#include "dashboard/backend/cmd/app.hpp"

namespace dashboard::cmd {

namespace kit = tools::service_kit;

int entry(int argc, char** argv) {
  kit::Spec<config::Config> spec;
  spec.cli.description = "Dashboard " + std::string(config::kBuildVersion);
  spec.cli.app_name = "dashboard";
  spec.cli.default_config_path = config::kDefaultConfigPath;
  spec.env_prefix = config::kEnvPrefix;
  spec.echo_before_log = true;
  spec.make_log = [](config::Config& cfg) { return SetupServiceLog(cfg); };
  spec.database = kit::MigratedDatabase<config::Config>(ExecuteMigrations, Downgrade, CheckDB,
                                                        "cmd checkDB migrations not fulfilled");

  spec.before_run = kit::CheckThenPrintCpus<config::Config, &config::CheckRun>;
  spec.build = kit::BuildRoot<App, config::Config>;
  spec.on_signal = kit::LogStopSignal;
  spec.exit_status = kit::StartAndTasksExitStatus;
  return kit::ServiceMain(argc, argv, spec);
}

}  // namespace dashboard::cmd
