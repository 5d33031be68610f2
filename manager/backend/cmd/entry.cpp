#include "manager/backend/cmd/entry.hpp"

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "manager/backend/cmd/commands.hpp"
#include "manager/backend/cmd/paths.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/logs/logs.hpp"

namespace manager::cmd {

::manager::internal::logs::LogSettings log_settings_of(const ::manager::config::Config& cfg) {
  ::manager::internal::logs::LogSettings s;
  s.log_file = cfg.log_file;
  s.system_log_file = cfg.system_log_file;
  s.log_level = static_cast<int>(cfg.log_level);
  s.http_host = cfg.http.host;
  s.http_port = static_cast<int>(cfg.http.port);
  s.version = manager::config::kBuildVersion;
  return s;
}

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
  {
    const auto settings = log_settings_of(*state.cfg);
    if (auto st = manager::internal::logs::Initialize(settings); !st) {
      std::cerr << "Fail to initialize log, error: " << st.error().what() << "\n";
    }
    state.app_log = ::tools::logging::standard();
    state.system_logs = std::make_shared<manager::internal::logs::SystemLogs>(settings);
  }

  const auto& cfg = *state.cfg;
  for (const auto& dir :
       {cfg.plugin_socket_path, join_path(cfg.storage_path, "csv/"), join_path(cfg.storage_path, "xls/"),
        join_path(cfg.storage_path, "public/"), cfg.tmp_storage_path}) {
    (void)tools::fsutil::MkdirAll(dir, 0775);  // failures are ignored: the component that needs the folder reports it
  }
  return state.execute(state);
}

}  // namespace manager::cmd
