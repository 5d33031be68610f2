// The executable's entry: command line (run, migrate, echo), configuration, service log, command.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>
#include <fmt/format.h>

#include <iostream>
#include <thread>

#include "services/notifications/cmd/app.hpp"

namespace services::notifications::cmd {

int entry(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by the run loop only: blocked before any thread starts, so every
  // thread inherits the mask and the signal waits for sigtimedwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::string config_path;
  bool with_migrate = false, force = false;
  std::string format;
  CLI::App app{"Notifications " + std::string(config::kBuildVersion), "notifications"};
  app.fallthrough();
  app.add_option("--config", config_path, "Config path");
  auto* run_cmd = app.add_subcommand("run", "Run server");
  run_cmd->add_flag("--migrate", with_migrate, "Migrate on startup to current build version");
  run_cmd->add_flag("--force", force, "Force start despite installation errors");
  auto* migrate_cmd = app.add_subcommand("migrate", "Migrate db");
  auto* echo_cmd = app.add_subcommand("echo", "echo config");
  echo_cmd->add_option("--format", format, "What format to use for output: env/yaml/json");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!run_cmd->parsed() && !migrate_cmd->parsed() && !echo_cmd->parsed()) {
    std::cerr << "no command given: run, migrate or echo\n";
    return 1;
  }
  auto cfg = config::Initialize(config_path);
  if (echo_cmd->parsed()) {
    fmt::print("ENV prefix: {} \nDefault config path: {}\n", config::kEnvPrefix, config::kDefaultConfigPath);
    fmt::print("{}\n", cfg->embedding.Marshal(format));
    std::fflush(stdout);
    return 0;
  }
  auto log = SetupServiceLog(*cfg);
  if (migrate_cmd->parsed()) {
    if (auto st = ExecuteMigrations(*cfg, log); !st) {
      log->log(tools::logging::Level::Fatal, st.error().what());
      return 1;
    }
    return 0;
  }
  unsigned n = std::thread::hardware_concurrency();
  fmt::print("Running with {} CPUs\n", n == 0 ? 1 : n);
  std::fflush(stdout);
  auto a = App::Build(*cfg, log, tools::platform::TimerService::shared());
  if (!a) {
    log->log(tools::logging::Level::Fatal, a.error().what());
    return 1;
  }
  if (with_migrate) {
    if (auto st = ExecuteMigrations(*cfg, log); !st) {
      log->log(tools::logging::Level::Fatal, st.error().what());
      return 1;
    }
  }
  if (auto st = (*a)->Run(force); !st) {
    log->log(tools::logging::Level::Fatal, st.error().what());
    return 1;
  }
  return 0;
}

}  // namespace services::notifications::cmd
