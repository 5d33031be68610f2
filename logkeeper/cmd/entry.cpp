// The executable's entry: command line (run, migrate, echo), configuration, service log, command.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "logkeeper/cmd/app.hpp"

namespace logkeeper::cmd {

namespace {

int echo(const config::Config& cfg, const std::string& format) {
  fmt::print("ENV prefix: {} \nDefault config path: {}\n", config::kEnvPrefix, config::kDefaultConfigPath);
  fmt::print("{}\n", cfg.embedding.Marshal(format));
  std::fflush(stdout);
  return 0;
}

int migrate(const config::Config& cfg, const std::string& downgrade, std::shared_ptr<tools::logging::Logger> log) {
  auto st = downgrade.empty() ? ExecuteMigrations(cfg, log) : Downgrade(cfg, downgrade, log);
  if (!st) {
    log->log(tools::logging::Level::Fatal, st.error().what());
    return 1;
  }
  return 0;
}

int run(const config::Config& cfg, bool with_migrate, bool force, std::shared_ptr<tools::logging::Logger> log) {
  unsigned n = std::thread::hardware_concurrency();
  fmt::print("Running with {} CPUs\n", n == 0 ? 1 : n);
  std::fflush(stdout);
  tools::platform::TimerService& timers = tools::platform::TimerService::shared();
  auto app = App::Build(cfg, log, timers);
  if (!app) {
    log->log(tools::logging::Level::Fatal, app.error().what());
    return 1;
  }
  if (with_migrate) {
    if (auto st = ExecuteMigrations(cfg, log); !st) {
      log->log(tools::logging::Level::Fatal, st.error().what());
      return 1;
    }
  }
  if (auto st = CheckDB(cfg, force, log); !st) {
    log->log(tools::logging::Level::Fatal, st.error().what());
    return 1;
  }
  if (auto st = (*app)->Run(); !st) {
    log->log(tools::logging::Level::Fatal, st.error().what());
    return 1;
  }
  return 0;
}

}  // namespace

int entry(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by the run loop only: blocked before any thread starts, so every
  // thread inherits the mask and the signal waits for sigtimedwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::string config_path = config::kDefaultConfigPath;
  std::string command;
  bool with_migrate = false, force = false;
  std::string downgrade, format;

  CLI::App app{"Logkeeper " + std::string(config::kBuildVersion), "logkeeper"};
  app.fallthrough();
  app.add_option("--config", config_path, "Config path")->capture_default_str();
  auto* run_cmd = app.add_subcommand("run", "Run server");
  run_cmd->add_flag("--migrate", with_migrate, "Migrate on startup to current build version");
  run_cmd->add_flag("--force", force, "Force start despite installation errors");
  auto* migrate_cmd = app.add_subcommand("migrate", "Migrate db");
  migrate_cmd->add_option("--downgrade", downgrade, "downgrade version");
  auto* echo_cmd = app.add_subcommand("echo", "echo config");
  echo_cmd->add_option("--format", format, "What format to use for output: env/yaml/json");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (run_cmd->parsed()) command = "run";
  if (migrate_cmd->parsed()) command = "migrate";
  if (echo_cmd->parsed()) command = "echo";
  if (command.empty()) {
    std::cerr << "no command given: run, migrate or echo\n";
    return 1;
  }

  auto cfg = config::Initialize(config_path);
  if (command == "echo") return echo(*cfg, format);
  auto log = SetupServiceLog(*cfg);
  if (command == "migrate") return migrate(*cfg, downgrade, log);
  return run(*cfg, with_migrate, force, log);
}

}  // namespace logkeeper::cmd
