// datashaper: runs users' Python functions in sandboxed daemon processes.
#include "common/backend/tools/service-kit/service_main.hpp"
#include "services/datashaper/cmd/app.hpp"

namespace ds = services::datashaper;
namespace kit = tools::service_kit;

// Fills a spec with callbacks and leaves the sequence to ServiceMain, whose result is the process
// status.
int main(int argc, char** argv) {
  kit::Spec<ds::config::Config> spec;
  spec.cli.description = "datashaper";
  spec.cli.default_config_path = ds::config::kDefaultConfigPath;
  spec.cli.config_default = kit::ConfigDefault::Shown;
  spec.cli.require_command = true;
  spec.cli.parse_errors = kit::ParseErrors::CliExitOne;
  spec.env_prefix = ds::config::kEnvPrefix;
  spec.make_log = [](ds::config::Config& cfg) { return ds::cmd::InitLogging(cfg.log); };
  // `migrate`: this service has no database (status 1).
  spec.before_run = [](ds::config::Config& cfg, kit::Runtime& rt, const kit::Invocation&) -> std::optional<int> {
    // A configuration that fails CheckRun yields a status here, which ends the run before the App
    // is built; nullopt lets it go on.
    if (auto refused = kit::RefuseUnless(rt, ds::config::CheckRun(cfg))) return refused;
    return std::nullopt;
  };
  spec.build = [](ds::config::Config& cfg, kit::Runtime& rt,
                  const kit::Invocation&) -> tools::platform::Result<std::unique_ptr<kit::Service>> {
    kit::PrintCpus();
    // The App keeps a reference to cfg, so cfg must live as long as the service.
    return std::make_unique<ds::cmd::App>(cfg, rt);
  };
  spec.on_signal = [](kit::Runtime& rt, int sig) { rt.log->infof("signal {} received, shutting down", sig); };
  spec.exit_status = [](kit::Runtime& rt, const kit::StopReport& r) {
    if (!r.hooks) {
      rt.log->error(r.hooks.error().what());
      rt.log->fatal(r.hooks.error().what());
      return 1;
    }
    rt.log->info("Goodbye");
    // Status 0 needs both a successful start and tasks that ended well; a server that could not
    // listen gives 1 even when all hooks succeed.
    return r.started && r.tasks ? 0 : 1;
  };
  return kit::ServiceMain(argc, argv, spec);
}
