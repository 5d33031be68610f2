#pragma once
// The command line every service shares: `run [--migrate] [--force]`, `migrate` with the service's
// options, `echo [--format env|yaml|json]`, and `--config <path>` before or after the command word.
// A service adds its own commands and flags through CommandLine::extra.
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace CLI {
class App;
}

namespace tools::service_kit {

// What the command line chose.
struct Invocation {
  std::string config_path;
  std::string command;                       // "run", "migrate", "echo" or one of the service's own
  bool migrate = false;                      // run --migrate
  bool force = false;                        // run --force
  std::string downgrade;                     // migrate --downgrade <version>
  bool down = false;                         // migrate --down
  std::string version;                       // migrate --version <version>
  std::string format;                        // echo --format
  std::map<std::string, std::string> extra;  // values of the service's own options
};

enum class MigrateOptions { None, Downgrade, DownVersion };
enum class ParseErrors {
  Print,      // the message on standard error, exit status 1 (help: CLI's text, 0)
  CliExit,    // CLI's own message and exit status
  CliExitOne  // CLI's own message, exit status 0 for help and 1 otherwise
};
enum class ConfigDefault { None, Captured, Shown };

struct CommandLine {
  std::string description;  // the first line of the help text
  std::string app_name;     // the program name in the help text (empty: none)
  std::string default_config_path;
  ConfigDefault config_default = ConfigDefault::None;
  bool require_command = false;     // CLI's own refusal when no command is given
  bool config_on_commands = false;  // `--config` also listed on each command
  bool fallthrough = true;
  std::string run_description = "Run server";
  bool run_flags = true;  // --migrate and --force
  bool migrate_command = true;
  MigrateOptions migrate_options = MigrateOptions::Downgrade;
  ParseErrors parse_errors = ParseErrors::Print;
  // Printed (with exit status 1) when no command was given and require_command is off.
  std::string no_command_line = "no command given: run, migrate or echo";
  // The path the configuration is read from, given the parsed one (the manager makes it absolute).
  std::function<std::string(const std::string&)> config_path_of;
  // Adds the service's own commands and flags; a parsed command of its own sets inv.command.
  std::function<void(CLI::App&, Invocation&)> extra;
};

// The invocation, or the exit status when the process ends here (help, a parse error, no command).
std::variant<Invocation, int> ParseCommandLine(const CommandLine& spec, int argc, char** argv);

}  // namespace tools::service_kit
