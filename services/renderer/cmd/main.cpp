// The renderer: web pages to PNG or JPEG pictures through a headless browser.
#include <cstdio>

#include <fmt/format.h>

#include "common/backend/tools/service-kit/service_main.hpp"
#include "services/renderer/cmd/app.hpp"
#include "services/renderer/internal/logger/logger.hpp"

namespace rd = services::renderer;
namespace kit = tools::service_kit;

// Fills one spec with command-line settings and callbacks, then lets the service kit's ServiceMain
// drive them and returns its result as the process's exit status. The log callback gives the
// runtime its logger, the before_run callback can turn a run down with an exit code, and the build
// callback makes the App that owns the components. The same configuration record is passed by
// reference through these callbacks.
int main(int argc, char** argv) {
  kit::Spec<rd::config::Config> spec;
  spec.cli.description = "renderer";
  spec.cli.default_config_path = rd::config::kDefaultConfigPath;
  spec.cli.config_default = kit::ConfigDefault::Shown;
  spec.cli.require_command = true;
  spec.cli.run_description = "Run application";
  spec.cli.run_flags = false;
  spec.cli.migrate_command = false;
  spec.cli.parse_errors = kit::ParseErrors::CliExitOne;
  spec.env_prefix = rd::config::kEnvPrefix;
  // A null logger reports failure to the kit. The reason goes to stderr because there is no log to
  // write it to at this point.
  spec.make_log = [](rd::config::Config& cfg) -> std::shared_ptr<tools::logging::Logger> {
    auto log = rd::logger::Initialize(cfg.log.lvl, cfg.log.path);
    if (!log) {
      fmt::print(stderr, "{}\n", log.error().what());
      return nullptr;
    }
    return *log;
  };
  spec.echo = [](rd::config::Config& cfg, const kit::Invocation& inv) {
    fmt::print(stderr, "{}\n", cfg.embedding.Marshal(inv.format));
    return 0;
  };
  // A returned number stops the run with that exit status; nullopt lets it go on. An empty mode
  // passes, while "fast" is logged and gives 1.
  spec.before_run = [](rd::config::Config& cfg, kit::Runtime& rt, const kit::Invocation&) -> std::optional<int> {
    const std::string& mode = cfg.http.mode;
    if (!mode.empty() && mode != "debug" && mode != "release" && mode != "test") {
      rt.log->fatalf("http mode unknown: {} (available mode: debug release test)", mode);
      return 1;
    }
    if (auto refused = kit::RefuseUnless(rt, rd::config::CheckRun(cfg))) return refused;
    return std::nullopt;
  };
  // App keeps a reference to cfg, not a copy, so the record must outlive the service built here.
  spec.build = [](rd::config::Config& cfg, kit::Runtime& rt, const kit::Invocation&) {
    return rd::cmd::App::Build(cfg, rt);
  };
  spec.on_signal = [](kit::Runtime& rt, int sig) { rt.log->infof("signal {} received, shutting down", sig); };
  spec.exit_status = [](kit::Runtime& rt, const kit::StopReport& r) {
    if (!r.hooks) {
      rt.log->fatalf("cmd - Run Wait failed: {}", r.hooks.error().what());
      return 1;
    }
    rt.log->info("Goodbye");
    // Exit status 0 needs both a completed start and tasks that ended without error; failed hooks
    // have already returned 1 above.
    return r.started && r.tasks ? 0 : 1;
  };
  return kit::ServiceMain(argc, argv, spec);
}
