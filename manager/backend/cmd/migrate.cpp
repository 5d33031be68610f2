// migrate: brings the metadata schema to the build's version, or with --downgrade back to an older one.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "manager/backend/cmd/commands.hpp"

namespace manager::cmd {

int migrate(State& state, const std::string& downgrade) {
  (void)state;
  // Without --downgrade: build the container, run the migration sequence (migrations, default super
  // user, plug-in registration); failure: fatal "cmd - Migrate executeMigrations failed: %v", status 1.
  // With --downgrade <version>: build the runner for that version and run its downgrade.
  if (!downgrade.empty()) {
    fmt::print(stderr, "the schema downgrade is not built yet\n");
  } else {
    fmt::print(stderr, "the schema migration is not built yet\n");
  }
  return 1;
}

void register_migrate(CLI::App& app, State& state) {
  auto downgrade = std::make_shared<std::string>();
  auto* sub = app.add_subcommand("migrate", "Migrate db");
  sub->add_option("--downgrade", *downgrade, "downgrade version");
  sub->callback([&state, downgrade] { state.execute = [downgrade](State& s) { return migrate(s, *downgrade); }; });
}

}  // namespace manager::cmd
