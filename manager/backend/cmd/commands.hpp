#pragma once
// The manager's command line: each command lives in its own file and registers itself on the parser
// through one register_* function; entry.cpp calls them all, loads the configuration and then runs the
// command that was chosen.

#include <functional>
#include <memory>
#include <string>

#include "manager/backend/config/config.hpp"

namespace CLI {
class App;
}

namespace manager::cmd {

// What the command line chose and what every command shares.
struct State {
  std::string config_path;                        // --config, made absolute after parsing
  std::unique_ptr<manager::config::Config> cfg;   // loaded before the command runs
  // Set by the chosen command's registration when the parser sees it; returns the exit status.
  std::function<int(State&)> execute;
};

void register_run(CLI::App& app, State& state);
void register_migrate(CLI::App& app, State& state);
void register_echo(CLI::App& app, State& state);
void register_create_user(CLI::App& app, State& state);

// Command bodies, callable on their own (the entry point has loaded state.cfg).
int echo(State& state, const std::string& format);
int run(State& state, bool migrate, bool force);
int migrate(State& state, const std::string& downgrade);

}  // namespace manager::cmd
