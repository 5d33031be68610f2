// The gateway's command line: run, migrate, echo.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/migrations/version.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "gateway/config/config.hpp"
#include "gateway/internal/di/di.hpp"
#include "gateway/internal/logs/logs.hpp"
#include "gateway/internal/migrations/migrations.hpp"

namespace {

using gateway::config::Config;
using gateway::internal::di::App;
using tools::platform::Error;
using tools::platform::fail_wrap;
using tools::platform::Status;

// The migration runner for a target version over the given connection.
tools::platform::Result<std::unique_ptr<migrations::Runner>> runner_for(tools::db::Conn& conn,
                                                                        const std::string& target,
                                                                        std::shared_ptr<tools::logging::Logger> log) {
  auto v = migrations::Version::parse(target);
  if (!v) return fail_wrap(v.error(), "NewDBMigrationManagerConstructor failed to create new migrations manager");
  auto r = std::make_unique<migrations::Runner>(conn, *v, [log](const std::string& line) { log->info(line); });
  for (auto& m : gateway::internal::migrations::List()) {
    auto st = r->register_migration(std::move(m));
    if (!st) return fail_wrap(st.error(), "NewDBMigrationManagerConstructor failed to create new migrations manager");
  }
  return r;
}

Status execute_migrations(App& app, const std::string& version, bool down) {
  auto conn = app.MigrationConn();
  if (!conn)
    return fail_wrap(conn.error().wrap("cmd - executeMigrations migrationManagerConstructor failed"),
                     "cmd - executeMigrations Invoke failed");
  auto r = runner_for(**conn, version.empty() ? gateway::config::kBuildVersion : version, app.log);
  if (!r)
    return fail_wrap(r.error().wrap("cmd - executeMigrations migrationManagerConstructor failed"),
                     "cmd - executeMigrations Invoke failed");
  const auto run_ctx = tools::platform::Ctx().with_timeout(migrations::kRunTimeout);
  auto st = down ? (*r)->downgrade(run_ctx) : (*r)->migrate(run_ctx);
  if (!st)
    return fail_wrap(
        st.error().wrap(down ? "cmd - executeMigrations Downgrade failed" : "cmd - executeMigrations Migrate failed"),
        "cmd - executeMigrations Invoke failed");
  return {};
}

Status check_db(App& app, bool force) {
  auto conn = app.MigrationConn();
  if (!conn)
    return fail_wrap(conn.error().wrap("cmd checkDB Invoke migrationManagerConstructor failed"),
                     "cmd - checkDB Invoke failed");
  auto r = runner_for(**conn, gateway::config::kBuildVersion, app.log);
  if (!r)
    return fail_wrap(r.error().wrap("cmd checkDB Invoke migrationManagerConstructor failed"),
                     "cmd - checkDB Invoke failed");
  auto f = (*r)->check(tools::platform::Ctx().with_timeout(migrations::kRunTimeout));
  if (!f) return fail_wrap(f.error().wrap("cmd checkDB Invoke CheckFulfillment failed"), "cmd - checkDB Invoke failed");
  if (*f == migrations::Fulfilment::Fulfilled) return {};
  std::string reason(migrations::fulfilment_text(*f));
  if (!force) {
    app.log->warn("Migrations not fulfilled, use flag --force to start anyway");
    return tools::platform::fail(Error(reason).wrap("checkDB failed"));
  }
  app.log->warn(reason);
  app.log->warn("Force start, you must repair database and restart app-api in standard mode");
  return {};
}

int run(Config& cfg, std::shared_ptr<tools::logging::Logger> log, bool migrate, bool force) {
  // Signals are taken by a waiting thread, not by handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tools::platform::TimerService timers;
  auto app = App::Build(cfg, log, timers);
  if (!app) log->fatal(app.error().what());
  if (auto st = (*app)->AttachBroker(); !st) log->fatal(st.error().what());
  if (migrate)
    if (auto st = execute_migrations(**app, "", false); !st)
      log->fatalf("cmd - Migrate executeMigrations failed: {}", st.error().what());
  if (auto st = check_db(**app, force); !st) log->fatal(st.error().what());
  if (auto st = (*app)->RegisterSelf(); !st) log->fatal(st.error().what());
  if (auto st = (*app)->health->DoOnce(); !st)
    log->fatal(st.error().wrap("cmd startBackgroundTasks healthCheckTask.DoOnce failed").what());
  gateway::internal::di::Periods periods;
  if (const char* p = std::getenv("KESTROVANE_GATEWAY_TEST_HEALTH_PERIOD"))
    if (auto d = gateway::config::duration_of("health period", p)) periods.health = *d;
  if (const char* p = std::getenv("KESTROVANE_GATEWAY_TEST_STATISTICS_PERIOD"))
    if (auto d = gateway::config::duration_of("statistics period", p)) periods.statistics = *d;
  (*app)->StartBackground(periods);
  if (auto st = (*app)->StartServer(tools::platform::Ctx()); !st) {
    log->error(st.error().what());
  } else {
    int sig = 0;
    sigwait(&set, &sig);
    log->infof("received signal {}", sig);
  }
  if (!(*app)->Shutdown(std::chrono::seconds(30))) log->fatalf("termination timed out after {}", "30s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("Platform gateway service");
  cli.require_subcommand(1);
  std::string config_path = gateway::config::kDefaultConfigPath;
  cli.add_option("--config", config_path, "Config path");
  bool run_migrate = false, run_force = false;
  auto* run_cmd = cli.add_subcommand("run", "Run server");
  run_cmd->add_flag("--migrate", run_migrate, "Migrate on startup to current build version");
  run_cmd->add_flag("--force", run_force, "Force start despite installation errors");
  bool down = false;
  std::string version;
  auto* migrate_cmd = cli.add_subcommand("migrate", "Migrate db");
  migrate_cmd->add_flag("--down", down, "Whether to perform downgrade with this command");
  migrate_cmd->add_option("--version", version, "Version to migrate, defaults to application version");
  std::string format;
  auto* echo_cmd = cli.add_subcommand("echo", "echo config");
  echo_cmd->add_option("--format", format, "What format to use for output: env/yaml/json");
  for (auto* sub : {run_cmd, migrate_cmd, echo_cmd}) sub->add_option("--config", config_path, "Config path");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return cli.exit(e);
    std::cerr << e.what() << "\n";
    return 1;
  }

  Config cfg;
  cfg.embedding.Init(config_path, cfg, gateway::config::kEnvPrefix);
  auto log = gateway::internal::logs::Initialize(cfg.log);
  tools::logging::set_standard(log);

  if (echo_cmd->parsed()) {
    fmt::print("ENV prefix: {} \nDefault config path: {}\n", gateway::config::kEnvPrefix,
               gateway::config::kDefaultConfigPath);
    fmt::print("{}\n", cfg.embedding.Marshal(format));
    std::fflush(stdout);
    return 0;
  }
  if (migrate_cmd->parsed()) {
    tools::platform::TimerService timers;
    auto app = App::Build(cfg, log, timers);
    if (!app) log->fatal(app.error().what());
    if (auto st = execute_migrations(**app, version, down); !st)
      log->fatalf("cmd - Migrate executeMigrations failed: {}", st.error().what());
    return 0;
  }
  return run(cfg, log, run_migrate, run_force);
}
