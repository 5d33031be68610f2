#pragma once
// The manager's command line: each command lives in its own file and registers itself on the parser
// through one register_* function; entry.cpp calls them all, loads the configuration and then runs the
// command that was chosen.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/logs/logs.hpp"

namespace db_connector {
class DB;
}

namespace CLI {
class App;
}

namespace manager::cmd {

// What the command line chose and what every command shares.
struct State {
  std::string config_path;                       // --config, made absolute after parsing
  std::unique_ptr<manager::config::Config> cfg;  // loaded before the command runs
  // The application log and the system log, set up by the entry point once the configuration is loaded.
  std::shared_ptr<::tools::logging::Logger> app_log;
  std::shared_ptr<::manager::internal::logs::SystemLogs> system_logs;
  // Set by the chosen command's registration when the parser sees it; returns the exit status.
  std::function<int(State&)> execute;
};

// The log settings of the configuration record (log files, level, HTTP address, build version).
::manager::internal::logs::LogSettings log_settings_of(const ::manager::config::Config& cfg);

void register_run(CLI::App& app, State& state);
void register_migrate(CLI::App& app, State& state);
void register_echo(CLI::App& app, State& state);
void register_create_user(CLI::App& app, State& state);

// Command bodies, callable on their own (the entry point has loaded state.cfg).
int echo(State& state, const std::string& format);
int run(State& state, bool migrate, bool force);
int migrate(State& state, const std::string& downgrade);

// The metadata database (struct_db_dsn) through the one connector every command uses; the error is
// wrapped as "cmd - provideDb ConnectDB failed".
::tools::platform::Result<std::shared_ptr<db_connector::DB>> open_metadata_db(const State& state);

// The migration sequence of `migrate` and `run --migrate`: every pending migration up to the build
// version, then the default super user and the plug-in registration (migration_hooks()).
::tools::platform::Status execute_migrations(State& state);
// The schema check of `run`: fails when the schema is not complete, unless force (then it only warns).
::tools::platform::Status check_db(State& state, bool force);

// The steps after a successful migration, provided by their subsystems when those exist: the default
// super user (given the metadata database) and the registration of the plug-in executables. An unset hook
// is skipped; a failing one is logged at error level and never fails the migration.
struct MigrationHooks {
  std::function<::tools::platform::Status(State&, ::tools::db::Conn&)> set_default_user;
  std::function<::tools::platform::Status(State&)> init_plugins;
};
MigrationHooks& migration_hooks();

}  // namespace manager::cmd
