// The executable's entry: the dashboard's spec for the service kit (run, migrate, echo).
#include <CLI/CLI.hpp>

#include "dashboard/backend/cmd/app.hpp"
#include "dashboard/backend/cmd/modules/components/system_components.hpp"

namespace dashboard::cmd {

namespace kit = tools::service_kit;

// Fills one kit::Spec and hands it to ServiceMain, which runs it. The lambdas capture restore_key
// and overwrite_id by reference, so both must outlive the ServiceMain call; they do, because it
// returns before this frame ends.
int entry(int argc, char** argv) {
  // restore-default-component <key> [--overwrite-component-id <id>]
  std::string restore_key;
  // Stays 0 when --overwrite-component-id is not given, and Restore then receives that 0.
  std::uint64_t overwrite_id = 0;
  kit::Spec<config::Config> spec;
  spec.cli.extra = [&](CLI::App& app, kit::Invocation& inv) {
    auto* sub = app.add_subcommand("restore-default-component", "Restore default component");
    sub->add_option("key", restore_key, "Default component key to restore")->required();
    sub->add_option("--overwrite-component-id", overwrite_id, "ID of component to be overwritten by default component");
    // Parsing only records the command's name. The work is in the spec.commands entry of the same
    // name, so the two strings must stay equal.
    sub->callback([&inv] { inv.command = "restore-default-component"; });
  };
  spec.commands["restore-default-component"] = [&](config::Config& cfg, kit::Runtime& rt, const kit::Invocation&) {
    // New can fail before Restore is reached. Its error is turned into the same Status type, so
    // both failures share one fatal log line and exit status 1.
    auto system = modules::SystemComponents::New(cfg, rt.log);
    auto st = system ? (*system)->Restore(tools::platform::Ctx(), restore_key, overwrite_id)
                     : tools::platform::Status(std::unexpected(system.error()));
    if (!st) {
      rt.log->log(tools::logging::Level::Fatal,
                  st.error().wrap("cmd RestoreDefaultComponent RestoreDefaultComponent failed").what());
      return 1;
    }
    rt.log->infof("Default component {} restore complete", restore_key);
    return 0;
  };
  spec.cli.description = "Dashboard " + std::string(config::kBuildVersion);
  spec.cli.app_name = "dashboard";
  spec.cli.default_config_path = config::kDefaultConfigPath;
  spec.env_prefix = config::kEnvPrefix;
  spec.echo_before_log = true;
  spec.make_log = [](config::Config& cfg) { return SetupServiceLog(cfg); };
  spec.database = kit::MigratedDatabase<config::Config>(ExecuteMigrations, Downgrade, CheckDB,
                                                        "cmd checkDB migrations not fulfilled");
  // Sets a field of the database value assigned just above, so it must stay after that assignment,
  // which would otherwise replace it.
  spec.database->app_name = "internal";

  spec.before_run = kit::CheckThenPrintCpus<config::Config, &config::CheckRun>;
  spec.build = kit::BuildRoot<App, config::Config>;
  spec.on_signal = kit::LogStopSignal;
  spec.exit_status = kit::StartAndTasksExitStatus;
  return kit::ServiceMain(argc, argv, spec);
}

}  // namespace dashboard::cmd
