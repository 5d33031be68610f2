// The executable's entry: the dashboard's spec for the service kit (run, migrate, echo).
#include <signal.h>

#include <fmt/format.h>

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
  kit::Database<config::Config> db;
  db.migrate = [](config::Config& cfg, kit::Runtime& rt, const kit::Invocation& inv, kit::Service*) {
    return inv.downgrade.empty() ? ExecuteMigrations(cfg, rt.log) : Downgrade(cfg, inv.downgrade, rt.log);
  };
  db.check = [](config::Config& cfg, kit::Runtime& rt, kit::Service*) { return CheckDB(cfg, rt.log); };
  db.refused = [](const std::string& reason) {
    return tools::platform::Error(fmt::format("cmd checkDB migrations not fulfilled: {}", reason));
  };
  spec.database = std::move(db);

  spec.before_run = kit::CheckThenPrintCpus<config::Config, &config::CheckRun>;
  spec.build = kit::BuildRoot<App, config::Config>;
  spec.on_signal = [](kit::Runtime& rt, int sig) {
    rt.log->infof("Got signal {}, stopping", sig == SIGINT ? "interrupt" : "terminated");
  };
  spec.exit_status = kit::StartAndTasksExitStatus;
  return kit::ServiceMain(argc, argv, spec);
}

}  // namespace dashboard::cmd
