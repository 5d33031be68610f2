// run: serves. The processor setting comes first; the service start-up and shut-down follow.
#include <cstdio>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "manager/backend/cmd/commands.hpp"

namespace manager::cmd {

namespace {

// Tasks run on as many threads as there are processors.
void runtime_config() {
  unsigned n = std::thread::hardware_concurrency();
  fmt::print("Running with {} CPUs\n", n == 0 ? 1 : n);
  std::fflush(stdout);
}

}  // namespace

int run(State& state, bool migrate, bool force) {
  (void)state;
  (void)migrate;
  (void)force;
  runtime_config();
  // The service start-up (dependency container, optional migration, schema check, server tasks,
  // registration and ordered shut-down) plugs in here.
  fmt::print(stderr, "the service start-up is not built yet\n");
  return 1;
}

void register_run(CLI::App& app, State& state) {
  struct Flags {
    bool migrate = false;
    bool force = false;
  };
  auto flags = std::make_shared<Flags>();
  auto* sub = app.add_subcommand("run", "Run server");
  sub->add_flag("--migrate", flags->migrate, "Migrate on startup to current build version");
  sub->add_flag("--force", flags->force, "Force start despite installation errors");
  sub->callback([&state, flags] {
    state.execute = [flags](State& s) { return run(s, flags->migrate, flags->force); };
  });
}

}  // namespace manager::cmd
