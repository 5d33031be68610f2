#pragma once
// The manager's commands: entry.cpp hands them to the service kit (run, migrate, echo, and create-user of
// the manager's own); each body lives in its own file.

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

namespace tools::service_kit {
struct Invocation;
}

namespace manager::cmd {

class App;

// What every command shares, filled in as the service kit goes through the start-up.
struct State {
  ::manager::config::Config* cfg = nullptr;  // the kit's record, loaded before the command runs
  // The application log and the system log, set up once the configuration is loaded.
  std::shared_ptr<::tools::logging::Logger> app_log;
  std::shared_ptr<::manager::internal::logs::SystemLogs> system_logs;
  bool force = false;  // run --force
  App* app = nullptr;  // the composition root of `run`, once built
};

// The log settings of the configuration record (log files, level, HTTP address, build version).
::manager::internal::logs::LogSettings log_settings_of(const ::manager::config::Config& cfg);

// create-user's values, bound by add_create_user.
struct UserFlags {
  std::string username, password, first_name, middle_name, last_name, email;
  bool super_user = false;
};
// Adds the create-user command; when it is chosen, inv.command is "create-user".
void add_create_user(CLI::App& app, ::tools::service_kit::Invocation& inv, UserFlags& flags);

// Command bodies (the start-up has loaded state.cfg and made the logs).
int echo(State& state, const std::string& format);
int create_user(State& state, const UserFlags& f);
// `migrate`: every pending migration, or with a downgrade version back to it. The error is the command's
// fatal line ("cmd - Migrate executeMigrations failed: ...", "cmd - Downgrade Invoke failed: ...").
::tools::platform::Status migrate(State& state, const std::string& downgrade);
// A fatal line of a command that has no system log ("time=... level=fatal msg=...", standard error).
void fatal_line(const std::string& text);

// The metadata database (struct_db_dsn) through the one connector every command uses; the error is
// wrapped as "cmd - provideDb ConnectDB failed".
::tools::platform::Result<std::shared_ptr<db_connector::DB>> open_metadata_db(const State& state);

// The migration sequence of `migrate` and `run --migrate`: every pending migration up to the build
// version, then the default super user and the plug-in registration.
::tools::platform::Status execute_migrations(State& state);
// The schema check of `run`: fails when the schema is not complete, unless force (then it only warns).
::tools::platform::Status check_db(State& state, bool force);

// The steps after a successful migration: the default super user (given the metadata database) and the
// registration of the plug-in executables. A failing one is logged at error level and never fails the
// migration.
::tools::platform::Status set_default_user(State& state, ::tools::db::Conn& conn);
::tools::platform::Status init_plugins(State& state);

}  // namespace manager::cmd
