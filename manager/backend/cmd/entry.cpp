#include "manager/backend/cmd/entry.hpp"

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "manager/backend/cmd/commands.hpp"
#include "manager/backend/cmd/paths.hpp"
#include "manager/backend/config/version.hpp"

namespace manager::cmd {

int entry(int argc, char** argv) {
  State state;
  state.config_path = manager::config::kDefaultConfigPath;

  CLI::App app{"Manager " + std::string(manager::config::kBuildVersion), "manager"};
  app.fallthrough();  // --config may follow the command word
  app.add_option("--config", state.config_path, "Config path")->capture_default_str();
  register_run(app, state);
  register_migrate(app, state);
  register_echo(app, state);
  register_create_user(app, state);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (!state.execute) {
    std::cerr << "no command given: run, migrate, echo or create-user\n";
    return 1;
  }
  state.config_path = absolute_path(state.config_path);

  state.cfg = manager::config::Initialize(state.config_path);
  // The application and system logs are set up here once the logging package exists.

  const auto& cfg = *state.cfg;
  for (const auto& dir : {cfg.plugin_socket_path, join_path(cfg.storage_path, "csv/"),
                          join_path(cfg.storage_path, "xls/"), join_path(cfg.storage_path, "public/"),
                          cfg.tmp_storage_path}) {
    (void)make_dirs(dir, 0775);  // failures are ignored: the component that needs the folder reports it
  }
  return state.execute(state);
}

}  // namespace manager::cmd
