/*
 * Turns argc and argv into an Invocation, or into the exit status with which the process should
 * end. The spec decides which options and commands are registered; parsing then writes straight
 * into the Invocation's fields through references. The command name and the final configuration
 * path are settled only after a successful parse.
 */
#include "common/backend/tools/service-kit/command_line.hpp"

#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

namespace tools::service_kit {

std::variant<Invocation, int> ParseCommandLine(const CommandLine& spec, int argc, char** argv) {
  Invocation inv;
  inv.config_path = spec.default_config_path;
  CLI::App app{spec.description, spec.app_name};
  if (spec.require_command) app.require_subcommand(1);
  if (spec.fallthrough) app.fallthrough();
  auto* config = app.add_option("--config", inv.config_path, "Config path");
  // Captures the path set above as the default in the help text, so that assignment must come
  // first.
  if (spec.config_default == ConfigDefault::Captured) config->capture_default_str();
  if (spec.config_default == ConfigDefault::Shown) {
    // The help still names the default, but the variable stays empty unless --config is given; the
    // default is put back after parsing.
    inv.config_path.clear();
    config->default_str(spec.default_config_path);
  }
  if (spec.config_default == ConfigDefault::None && !spec.config_on_commands) inv.config_path.clear();

  auto* run = app.add_subcommand("run", spec.run_description);
  if (spec.run_flags) {
    run->add_flag("--migrate", inv.migrate, "Migrate on startup to current build version");
    run->add_flag("--force", inv.force, "Force start despite installation errors");
  }
  CLI::App* migrate = nullptr;
  if (spec.migrate_command) {
    migrate = app.add_subcommand("migrate", "Migrate db");
    if (spec.migrate_options == MigrateOptions::Downgrade)
      migrate->add_option("--downgrade", inv.downgrade, "downgrade version");
    if (spec.migrate_options == MigrateOptions::DownVersion) {
      migrate->add_flag("--down", inv.down, "Whether to perform downgrade with this command");
      migrate->add_option("--version", inv.version, "Version to migrate, defaults to application version");
    }
  }
  auto* echo = app.add_subcommand("echo", "echo config");
  echo->add_option("--format", inv.format, "What format to use for output: env/yaml/json");
  if (spec.config_on_commands) {
    std::vector<CLI::App*> subs = {run, echo};
    if (migrate) subs.push_back(migrate);
    // Each of these options writes to the same config_path as the one on the app.
    for (auto* sub : subs) sub->add_option("--config", inv.config_path, "Config path");
  }
  // Must run before parse, so that the service's own commands and flags are known to it.
  if (spec.extra) spec.extra(app, inv);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    switch (spec.parse_errors) {
      case ParseErrors::Print:
        // CLI11 reports a help request as a ParseError with exit code 0, so it is told apart from
        // real errors here.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << e.what() << "\n";
        return 1;
      case ParseErrors::CliExit: return app.exit(e);
      case ParseErrors::CliExitOne: return app.exit(e) == 0 ? 0 : 1;
    }
  }
  if (run->parsed()) inv.command = "run";
  if (migrate && migrate->parsed()) inv.command = "migrate";
  if (echo->parsed()) inv.command = "echo";
  // Still empty when no command was given, or when one of the service's own did not set it.
  if (inv.command.empty()) {
    std::cerr << spec.no_command_line << "\n";
    return 1;
  }
  // Filled in before the hook below, which therefore receives the default path when none was
  // given.
  if (inv.config_path.empty()) inv.config_path = spec.default_config_path;
  if (spec.config_path_of) inv.config_path = spec.config_path_of(inv.config_path);
  return inv;
}

}  // namespace tools::service_kit
