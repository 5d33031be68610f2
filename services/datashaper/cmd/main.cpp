// datashaper: runs users' Python functions in sandboxed daemon processes.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "services/datashaper/cmd/app.hpp"

namespace ds = services::datashaper;

int main(int argc, char** argv) {
  ds::lifecycle::Terminator::BlockSignals();
  CLI::App app("datashaper");
  app.require_subcommand(1);
  app.fallthrough();
  std::string config_path;
  app.add_option("--config", config_path, "Config path")->default_str(ds::config::kDefaultConfigPath);
  bool migrate = false, force = false;
  auto* run = app.add_subcommand("run", "Run server");
  run->add_flag("--migrate", migrate, "Migrate on startup to current build version");
  run->add_flag("--force", force, "Force start despite installation errors");
  std::string downgrade;
  auto* mig = app.add_subcommand("migrate", "Migrate db");
  mig->add_option("--downgrade", downgrade, "downgrade version");
  std::string format;
  auto* echo = app.add_subcommand("echo", "echo config");
  echo->add_option("--format", format, "What format to use for output: env/yaml/json");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  if (config_path.empty()) config_path = ds::config::kDefaultConfigPath;

  auto cfg = std::make_unique<ds::config::Config>();
  cfg->embedding.Init(config_path, *cfg, ds::config::kEnvPrefix);
  auto log = ds::cmd::InitLogging(cfg->log);
  tools::logging::set_standard(log);

  if (*echo) {
    fmt::print("ENV prefix: {} \nDefault config path: {}\n", ds::config::kEnvPrefix, ds::config::kDefaultConfigPath);
    fmt::print("{}\n", cfg->embedding.Marshal(format));
    std::fflush(stdout);
    return 0;
  }
  if (!*run) return 1;  // migrate: this service has no database
  tools::platform::TimerService timers;
  int status;
  {
    ds::cmd::App a(*cfg, log, timers);
    status = a.Run();
  }
  return status;
}
