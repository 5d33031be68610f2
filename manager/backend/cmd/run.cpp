// run: serves. The processor setting comes first; the service start-up and shut-down follow.
#include <cstdio>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "manager/backend/cmd/app.hpp"
#include "manager/backend/cmd/commands.hpp"
#include "manager/backend/internal/di/termination.hpp"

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
  runtime_config();
  auto app = App::Build(state);
  return app->Run(migrate, force);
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
    // Stop signals are taken by the termination helper's thread: block them before any thread starts.
    ::manager::internal::di::BlockStopSignals();
    state.execute = [flags](State& s) { return run(s, flags->migrate, flags->force); };
  });
}

}  // namespace manager::cmd
